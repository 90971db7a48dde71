#!/usr/bin/python3
"""The Kubernetes manifests of deploy/kubernetes, offline.

Every object, as kustomize would put it together (with and without the
token component), is checked against the Kubernetes API's own model types
from Debian's python3-kubernetes: a field the type does not have, or a value
of the wrong type, fails. Then what the fleet relies on: the headless
Service names the pods, the count and image tag come from the
kustomization, the pods are locked down, the probes ask /api/health. Last,
the container's command line, with the pod's variables filled in, is run by
the real tcp9001-lab (on free loopback ports, in a scratch folder) and its
HTTP side answers to the pod's service names and refuses another pod's.

Where a kubectl is installed, its `kubectl kustomize` output must equal the
objects put together here.

Usage: kubernetes_test.py SOURCE_DIR TCP9001_LAB   (exit 77: skipped, with
the reason, where python3-yaml or python3-kubernetes is missing)
"""
import copy
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

try:
    import yaml
    from kubernetes.client import models
except ImportError as missing:
    print(f"skipped: {missing.name} is not installed (Debian: python3-yaml, python3-kubernetes)")
    sys.exit(77)

SOURCE_DIR = sys.argv[1]
LAB = sys.argv[2]
DEPLOY = os.path.join(SOURCE_DIR, "deploy", "kubernetes")

# What a Kustomization or Component here may say (kustomize's own fields).
KUSTOMIZE_FIELDS = {"apiVersion", "kind", "resources", "replicas", "images", "components",
                    "patches", "namespace", "labels", "commonLabels", "commonAnnotations",
                    "configMapGenerator", "generatorOptions"}
HALL = os.path.join(DEPLOY, "hall")


def problems(value, type_name, path):
    """Every field of `value` that the model type `type_name` lacks, and every
    value of the wrong type, as 'path: why'."""
    if type_name.startswith("list["):
        if not isinstance(value, list):
            return [f"{path}: a list expected, not {value!r}"]
        return [p for i, item in enumerate(value) for p in problems(item, type_name[5:-1], f"{path}[{i}]")]
    if type_name.startswith("dict("):
        if not isinstance(value, dict):
            return [f"{path}: a map expected, not {value!r}"]
        item_type = type_name[5:-1].split(", ", 1)[1]
        return [p for key, item in value.items() for p in problems(item, item_type, f"{path}.{key}")]
    scalar = {"str": (str,), "int": (int,), "bool": (bool,), "float": (int, float),
              "object": (str, int), "datetime": (str,)}
    if type_name in scalar:
        ok = isinstance(value, scalar[type_name]) and not (
            type_name in ("int", "float", "object") and isinstance(value, bool))
        return [] if ok else [f"{path}: {type_name} expected, not {value!r}"]
    model = getattr(models, type_name)
    if not isinstance(value, dict):
        return [f"{path}: an object ({type_name}) expected, not {value!r}"]
    fields = {json_name: model.openapi_types[attribute]
              for attribute, json_name in model.attribute_map.items()}
    found = []
    for key, item in value.items():
        if key not in fields:
            found.append(f"{path}.{key}: no such field in {type_name}")
        else:
            found.extend(problems(item, fields[key], f"{path}.{key}"))
    return found


def model_of(obj):
    version = obj["apiVersion"].split("/")[-1]
    return version[0].upper() + version[1:] + obj["kind"]


def load_all(path):
    with open(path) as f:
        return [doc for doc in yaml.safe_load_all(f) if doc is not None]


def json_patch_add(obj, path, value):
    """RFC 6902 add, the only operation the component uses."""
    keys = [k.replace("~1", "/").replace("~0", "~") for k in path.lstrip("/").split("/")]
    parent = obj
    for key in keys[:-1]:
        parent = parent[int(key)] if isinstance(parent, list) else parent[key]
    last = keys[-1]
    if isinstance(parent, list):
        parent.append(value) if last == "-" else parent.insert(int(last), value)
    else:
        parent[last] = value


def build(folder, kustomization):
    """The objects of a kustomization, as kustomize builds them here."""
    objects = []
    for resource in kustomization.get("resources", []):
        objects.extend(load_all(os.path.join(folder, resource)))
    for generator in kustomization.get("configMapGenerator", []):
        assert kustomization.get("generatorOptions", {}).get("disableNameSuffixHash"), \
            "the check knows generated names without a hash suffix only"
        data = dict(literal.split("=", 1) for literal in generator["literals"])
        objects.append({"apiVersion": "v1", "kind": "ConfigMap",
                        "metadata": {"name": generator["name"]}, "data": data})
    for component in kustomization.get("components", []):
        (spec,) = load_all(os.path.join(folder, component, "kustomization.yaml"))
        for patch in spec.get("patches", []):
            target = patch["target"]
            for obj in objects:
                if obj["kind"] == target["kind"] and obj["metadata"]["name"] == target["name"]:
                    for op in yaml.safe_load(patch["patch"]):
                        assert op["op"] == "add", f"the check knows only add, not {op['op']}"
                        json_patch_add(obj, op["path"], copy.deepcopy(op["value"]))
    for replicas in kustomization.get("replicas", []):
        for obj in objects:
            if obj["metadata"]["name"] == replicas["name"] and "spec" in obj:
                obj["spec"]["replicas"] = replicas["count"]
    for image in kustomization.get("images", []):
        for obj in objects:
            for container in obj.get("spec", {}).get("template", {}).get("spec", {}).get("containers", []):
                name = container["image"].rsplit(":", 1)[0]
                if name == image["name"]:
                    container["image"] = f"{image.get('newName', name)}:{image['newTag']}"
    return objects


def kustomizations():
    """The kustomization as shipped, and with its token component switched on."""
    (plain,) = load_all(os.path.join(DEPLOY, "kustomization.yaml"))
    with_token = copy.deepcopy(plain)
    with_token["components"] = ["token"]
    return {"plain": plain, "token": with_token}


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(tcp9001 VERSION ([0-9.]+)", f.read()).group(1)


def only(objects, kind):
    (found,) = [o for o in objects if o["kind"] == kind]
    return found


class Manifests(unittest.TestCase):
    maxDiff = None

    def test_kustomizations_use_only_kustomize_fields(self):
        for path in ("kustomization.yaml", "token/kustomization.yaml"):
            (spec,) = load_all(os.path.join(DEPLOY, path))
            self.assertEqual(set(spec) - KUSTOMIZE_FIELDS, set(), path)

    def test_every_object_fits_the_api_types(self):
        for variant, kustomization in kustomizations().items():
            for obj in build(DEPLOY, kustomization):
                with self.subTest(variant=variant, kind=obj["kind"]):
                    self.assertEqual(problems(obj, model_of(obj), obj["kind"]), [])

    def test_the_check_finds_a_misspelt_field_and_a_wrong_type(self):
        statefulset = only(build(DEPLOY, kustomizations()["plain"]), "StatefulSet")
        broken = copy.deepcopy(statefulset)
        container = broken["spec"]["template"]["spec"]["containers"][0]
        container["readinessProbe"]["httpGet"]["paht"] = container["readinessProbe"]["httpGet"].pop("path")
        container["securityContext"]["readOnlyRootFilesystem"] = "yes"
        self.assertEqual(problems(broken, "V1StatefulSet", "StatefulSet"), [
            "StatefulSet.spec.template.spec.containers[0].readinessProbe.httpGet.paht: "
            "no such field in V1HTTPGetAction",
            "StatefulSet.spec.template.spec.containers[0].securityContext.readOnlyRootFilesystem: "
            "bool expected, not 'yes'"])

    def test_the_fleet_hangs_together(self):
        (plain,) = load_all(os.path.join(DEPLOY, "kustomization.yaml"))
        objects = build(DEPLOY, plain)
        service, statefulset = only(objects, "Service"), only(objects, "StatefulSet")
        spec = statefulset["spec"]
        pod = spec["template"]["spec"]
        (container,) = pod["containers"]
        labels = spec["template"]["metadata"]["labels"]
        # Headless, and the Service the pods' names hang from.
        self.assertEqual(service["spec"]["clusterIP"], "None")
        self.assertEqual(spec["serviceName"], service["metadata"]["name"])
        self.assertLessEqual(service["spec"]["selector"].items(), labels.items())
        self.assertLessEqual(spec["selector"]["matchLabels"].items(), labels.items())
        # The count and the tag from the kustomization, the tag the version
        # that scripts/image tags.
        self.assertEqual(spec["replicas"], plain["replicas"][0]["count"])
        self.assertEqual(container["image"], f"localhost/tcp9001-lab:{project_version()}")
        # Ports: the protocol's and the HTTP side's, as the command line has them.
        ports = {p["name"]: p["containerPort"] for p in container["ports"]}
        self.assertEqual(ports, {"protocol": 9001, "http": 8080})
        self.assertIn("0.0.0.0:9001", container["command"])
        self.assertIn("0.0.0.0:8080", container["command"])
        for probe in ("readinessProbe", "livenessProbe"):
            self.assertEqual(container[probe]["httpGet"], {"path": "/api/health", "port": "http"})
        # /data on the pod's own claim.
        (claim,) = spec["volumeClaimTemplates"]
        self.assertIn({"name": claim["metadata"]["name"], "mountPath": "/data"}, container["volumeMounts"])
        # Locked down.
        self.assertTrue(pod["securityContext"]["runAsNonRoot"])
        self.assertNotEqual(pod["securityContext"]["runAsUser"], 0)
        self.assertEqual(container["securityContext"], {
            "allowPrivilegeEscalation": False, "readOnlyRootFilesystem": True,
            "capabilities": {"drop": ["ALL"]}})
        self.assertEqual(set(container["resources"]), {"requests", "limits"})

    def test_kubectl_kustomize_builds_the_same(self):
        kubectl = shutil.which("kubectl")
        if kubectl is None:
            self.skipTest("no kubectl installed")
        for variant, kustomization in kustomizations().items():
            with self.subTest(variant=variant), tempfile.TemporaryDirectory() as scratch:
                folder = os.path.join(scratch, "kubernetes")
                shutil.copytree(DEPLOY, folder)
                with open(os.path.join(folder, "kustomization.yaml"), "w") as f:
                    yaml.safe_dump(kustomization, f)
                built = subprocess.run([kubectl, "kustomize", folder], capture_output=True, text=True)
                if built.returncode != 0 and "unknown field" in built.stderr:
                    self.skipTest(f"this kubectl's kustomize is too old: {built.stderr.strip()}")
                self.assertEqual(built.returncode, 0, built.stderr)
                by_kind = lambda objs: sorted(objs, key=lambda o: o["kind"])
                self.assertEqual(by_kind(yaml.safe_load_all(built.stdout)),
                                 by_kind(build(DEPLOY, kustomization)))


TOKEN = "fleet-token-0123456789abcdef"


def http_get(port, path, host, token=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    headers = {"Host": host}
    if token:
        headers["Authorization"] = f"Bearer {token}"
    connection.request("GET", path, headers=headers)
    response = connection.getresponse()
    answer = (response.status, response.read())
    connection.close()
    return answer


class CommandLine(unittest.TestCase):
    """The pod's command line, as the kubelet would expand it for pod 2 in
    the namespace plant, run by the real tcp9001-lab."""

    def command_line(self, container, scratch):
        values = {"metadata.name": "controller-2", "metadata.namespace": "plant",
                  "metadata.labels['apps.kubernetes.io/pod-index']": "2"}
        env = {e["name"]: values[e["valueFrom"]["fieldRef"]["fieldPath"]] for e in container["env"]}
        expand = lambda word: re.sub(r"\$\((\w+)\)", lambda m: env[m.group(1)], word)
        words = [expand(w) for w in container["command"] + container["args"]]
        self.assertEqual(words[0], "/usr/bin/tcp9001-lab")
        # The secret's mount becomes a scratch folder holding a token.
        for mount in container["volumeMounts"]:
            if mount["name"] == "http-token":
                os.makedirs(os.path.join(scratch, "secret"))
                with open(os.path.join(scratch, "secret", "token"), "w") as f:
                    f.write(TOKEN + "\n")
                words = [w.replace(mount["mountPath"], os.path.join(scratch, "secret")) for w in words]
        # Free loopback ports and a scratch /data: the last of each option wins.
        return [LAB] + words[1:] + ["--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                                    "--dir", os.path.join(scratch, "data")]

    def run_lab(self, variant):
        objects = build(DEPLOY, kustomizations()[variant])
        (container,) = only(objects, "StatefulSet")["spec"]["template"]["spec"]["containers"]
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        lab = subprocess.Popen(self.command_line(container, scratch), stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)

        def stop():
            running = lab.poll() is None
            if running:
                lab.send_signal(signal.SIGTERM)
            lab.wait(timeout=10)
            lab.stderr.close()
            if running:
                self.assertEqual(lab.returncode, 0)
        self.addCleanup(stop)
        said = ""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = lab.stderr.readline()
            said += line
            if line == "":
                lab.wait(timeout=10)
                self.fail(f"tcp9001-lab ended (status {lab.returncode}) before its HTTP side was up:\n{said}")
            found = re.match(r"tcp9001-lab: http on 127\.0\.0\.1:(\d+)$", line.strip())
            if found:
                return int(found.group(1))
        self.fail("no HTTP side announced")

    def test_answers_to_its_service_names_and_no_other_pods(self):
        port = self.run_lab("plain")
        self.assertEqual(http_get(port, "/api/health", f"controller-2.controllers:{port}"),
                         (200, b'{"status":"ok"}'))
        for name in ("controller-2.controllers", "controller-2.controllers.plant.svc",
                     "controller-2.controllers.plant.svc.cluster.local"):
            self.assertEqual(http_get(port, "/api/faults", f"{name}:{port}"), (200, b"[]"), name)
        self.assertEqual(http_get(port, "/api/faults", f"controller-3.controllers:{port}")[0], 403)

    def test_with_the_token_component_wants_the_token_but_not_for_health(self):
        port = self.run_lab("token")
        host = f"controller-2.controllers:{port}"
        self.assertEqual(http_get(port, "/api/health", host), (200, b'{"status":"ok"}'))
        self.assertEqual(http_get(port, "/api/faults", host)[0], 401)
        self.assertEqual(http_get(port, "/api/faults", host, TOKEN), (200, b"[]"))


class HallManifests(unittest.TestCase):
    """deploy/kubernetes/hall: a StatefulSet of halls, each pod CONTROLLERS
    controllers on a range of ports of its address."""

    def objects(self):
        (spec,) = load_all(os.path.join(HALL, "kustomization.yaml"))
        return spec, build(HALL, spec)

    def test_every_object_fits_the_api_types_and_kustomize(self):
        spec, objects = self.objects()
        self.assertEqual(set(spec) - KUSTOMIZE_FIELDS, set())
        self.assertEqual(sorted(o["kind"] for o in objects), ["ConfigMap", "Service", "StatefulSet"])
        for obj in objects:
            with self.subTest(kind=obj["kind"]):
                self.assertEqual(problems(obj, model_of(obj), obj["kind"]), [])

    def test_pods_and_controllers_per_pod_come_from_the_kustomization(self):
        spec, objects = self.objects()
        service, statefulset, config = (only(objects, k) for k in ("Service", "StatefulSet", "ConfigMap"))
        pod = statefulset["spec"]["template"]["spec"]
        (container,) = pod["containers"]
        self.assertEqual(statefulset["spec"]["replicas"], spec["replicas"][0]["count"])
        (literal,) = spec["configMapGenerator"][0]["literals"]
        self.assertEqual(literal, f"CONTROLLERS={config['data']['CONTROLLERS']}")
        (controllers,) = [e for e in container["env"] if e["name"] == "CONTROLLERS"]
        self.assertEqual(controllers["valueFrom"]["configMapKeyRef"],
                         {"name": config["metadata"]["name"], "key": "CONTROLLERS"})
        command = container["command"]
        self.assertEqual(command[command.index("--controllers") + 1], "$(CONTROLLERS)")
        self.assertEqual(command[command.index("--listen") + 1], "0.0.0.0:9001-65535")
        self.assertEqual(container["image"], f"localhost/tcp9001-lab:{project_version()}")
        self.assertEqual(service["spec"]["clusterIP"], "None")
        self.assertEqual(statefulset["spec"]["serviceName"], service["metadata"]["name"])
        labels = statefulset["spec"]["template"]["metadata"]["labels"]
        self.assertLessEqual(service["spec"]["selector"].items(), labels.items())
        for probe in ("readinessProbe", "livenessProbe"):
            self.assertEqual(container[probe]["httpGet"], {"path": "/api/health", "port": "http"})
        self.assertTrue(pod["securityContext"]["runAsNonRoot"])
        self.assertEqual(container["securityContext"]["capabilities"], {"drop": ["ALL"]})

    def test_kubectl_kustomize_builds_the_same(self):
        kubectl = shutil.which("kubectl")
        if kubectl is None:
            self.skipTest("no kubectl installed")
        built = subprocess.run([kubectl, "kustomize", HALL], capture_output=True, text=True)
        self.assertEqual(built.returncode, 0, built.stderr)
        by_kind = lambda objs: sorted(objs, key=lambda o: o["kind"])
        self.assertEqual(by_kind(yaml.safe_load_all(built.stdout)), by_kind(self.objects()[1]))

    def test_the_command_line_runs_a_hall_that_answers_to_its_pod_names(self):
        _, objects = self.objects()
        config = only(objects, "ConfigMap")
        (container,) = only(objects, "StatefulSet")["spec"]["template"]["spec"]["containers"]
        values = {"metadata.name": "hall-2", "metadata.namespace": "plant",
                  "metadata.labels['apps.kubernetes.io/pod-index']": "2"}
        env = {}
        for e in container["env"]:
            source = e["valueFrom"]
            env[e["name"]] = (config["data"][source["configMapKeyRef"]["key"]] if "configMapKeyRef" in source
                              else values[source["fieldRef"]["fieldPath"]])
        # Three controllers here (a pod's count needs more open files than a
        # test machine may give), on free ports of 127.0.0.1, 127.0.0.2, ...
        env["CONTROLLERS"] = "3"
        expand = lambda word: re.sub(r"\$\((\w+)\)", lambda m: env[m.group(1)], word)
        words = [expand(w) for w in container["command"] + container["args"]]
        self.assertEqual(words[words.index("--seed") + 1], "2000000")
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        lab = subprocess.Popen([LAB] + words[1:] + ["--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                                                    "--dir", os.path.join(scratch, "data")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

        def stop():
            lab.send_signal(signal.SIGTERM)
            lab.wait(timeout=10)
            lab.stderr.close()
        self.addCleanup(stop)
        port = None
        deadline = time.monotonic() + 20
        while port is None and time.monotonic() < deadline:
            line = lab.stderr.readline()
            self.assertNotEqual(line, "", "the hall ended at start-up")
            found = re.match(r"tcp9001-lab: http on 127\.0\.0\.1:(\d+)$", line.strip())
            port = int(found.group(1)) if found else None
        status, body = http_get(port, "/api/controllers?count=0", f"hall-2.halls:{port}")
        self.assertEqual((status, body), (200, b'{"total":3,"from":0,"next":null,"controllers":[]}'))
        self.assertEqual(http_get(port, "/api/health", f"hall-2.halls.plant.svc:{port}"),
                         (200, b'{"status":"ok"}'))
        self.assertEqual(http_get(port, "/metrics", f"hall-3.halls:{port}")[0], 403)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

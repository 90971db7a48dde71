#!/usr/bin/env python3
"""The shelf's examples, run: every ```console block of the documents is a
transcript, `$ ` lines the commands (a line ending in a backslash goes on
with the next, and so do `> ` lines), the lines under them their exact
output. The blocks of one page run in order, as one bash session, in a
scratch folder and in a network namespace of their own
(tests/own-network.sh), with the built tcp9001, tcp9001-lab and ifcctl
first on PATH; the transcript must equal each block.

In the expected output, `[...]` stands for any text within a line, and a line
of `[...]` alone for any number of lines (a commit, a token, a time); a page
that uses it says so in its text.
A ```LANG file=NAME block is written to NAME in the session's folder when
the session reaches it; the text before it must tell the reader to save it
as `NAME` (the fence's tag is hidden once rendered). A ```sh block is not
run, and must say why on its first line: `# not run here: REASON`. An HTML
comment `<!-- docs-check: WHY`, with commands on the lines after it, runs
them at that point without showing their output: only what the text has
told the reader to do elsewhere (a server started in another terminal). It
may set no variable and change no folder of the session, so every page
runs as a reader sees it.

The session's folder stands for the clone's top folder, where the pages'
commands run: `docs` and `tools` in it are the clone's.

Usage: examples_test.py SOURCE_DIR TCP9001 TCP9001_LAB IFCCTL [PAGE...]
(pages relative to SOURCE_DIR; default: every page of the shelf).
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

PAGES = ["README.md", "CONTRIBUTING.md", "docs/*.md", "docs/man/*.md", "deploy/kubernetes/README.md"]
PAGE_SECONDS = 120
MARK = "@@docs-check block {}@@"


class Block:
    def __init__(self, line, kind, info, text, before=""):
        self.line, self.kind, self.info, self.text = line, kind, info, text
        self.before = before  # the page's text between the last block and this one


def blocks_of(path):
    """The page's fenced blocks and check comments, in order."""
    lines = open(path, encoding="utf-8").read().split("\n")
    found, i, prose = [], 0, []
    while i < len(lines):
        line = lines[i]
        if line.startswith("<!-- docs-check:"):
            # The first line says what for; the commands follow it.
            body = []
            while not lines[i].rstrip().endswith("-->"):
                i += 1
                body.append(lines[i])
            body[-1] = body[-1].rstrip()[:-3]
            found.append(Block(i + 1, "hidden", "", "\n".join(body)))
        elif line.startswith("```") and line.strip() != "```":
            info = line[3:].split()
            start = i
            i += 1
            body = []
            while not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            found.append(Block(start + 1, info[0], info[1:], "\n".join(body), "\n".join(prose)))
            prose = []
        else:
            prose.append(line)
        i += 1
    return found


HIDDEN_SET_UP = "docs-check: hidden set-up: "


def unseen_by_reader(page, blocks):
    """A file to save that the text does not name, and `[...]` the text does not explain."""
    problems = []
    for b in blocks:
        for word in b.info:
            if word.startswith("file="):
                name = word[5:]
                if not re.search(r"[Ss]ave[^`]*`" + re.escape(name) + "`", b.before):
                    problems.append(f"{page}:{b.line}: the text before the block must say to save it as "
                                    f"`{name}` (the fence's file= tag is hidden once rendered)")
    if any(b.kind == "console" and "[...]" in b.text for b in blocks) and \
            not any("`[...]`" in b.before for b in blocks):
        problems.append(f"{page}: its examples' output uses [...]: say in its text what `[...]` stands for")
    return problems


def commands_of(text):
    """[(command, [expected lines])] of a console block."""
    pairs = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if not lines[i].startswith("$ "):
            raise ValueError(f"a console block starts with a command: {lines[i]!r}")
        command = [lines[i][2:]]
        while command[-1].endswith("\\"):
            i += 1
            command.append(lines[i])
        i += 1
        # "> " lines go on with the command, as the shell's second prompt.
        while i < len(lines) and lines[i].startswith("> "):
            command.append(lines[i][2:])
            i += 1
        output = []
        while i < len(lines) and not lines[i].startswith("$ "):
            output.append(lines[i])
            i += 1
        pairs.append(("\n".join(command), output))
    return pairs


def quoted(text):
    return "'" + text.replace("'", "'\\''") + "'"


def session_script(blocks):
    """The bash script of a page's session, and the console blocks it checks."""
    parts = ["exec 2>&1", "set +e"]
    checked = []
    for block in blocks:
        if block.kind == "hidden":
            # What the reader does elsewhere: no variable, no folder change
            # may reach the session (the reader would not have them).
            parts.append("__docs_vars=$(compgen -v | sort); __docs_pwd=$PWD")
            parts.append("{ " + block.text.strip() + "\n} >/dev/null 2>&1")
            parts.append(f'[ "$PWD" = "$__docs_pwd" ] || echo "{HIDDEN_SET_UP}line {block.line} changed the folder"')
            parts.append('comm -13 <(printf "%s\\n" "$__docs_vars") <(compgen -v | sort) | grep -v "^__docs_" | '
                         f'sed "s/^/{HIDDEN_SET_UP}line {block.line} set \\$/"')
        elif any(word.startswith("file=") for word in block.info):
            name = next(w for w in block.info if w.startswith("file="))[5:]
            parts.append(f"cat > {quoted(name)} <<'DOCS_CHECK_EOF'\n{block.text}\nDOCS_CHECK_EOF")
        elif block.kind == "console":
            parts.append(f"printf '%s\\n' {quoted(MARK.format(len(checked)))}")
            for command, _ in commands_of(block.text):
                shown = command.split("\n")
                shown = ["$ " + shown[0]] + [
                    ("> " if not shown[n - 1].endswith("\\") else "") + line
                    for n, line in enumerate(shown[1:], 1)]
                parts.append("printf '%s\\n' " + " ".join(quoted(s) for s in shown))
                parts.append(command)
            checked.append(block)
    parts.append("kill $(jobs -p) 2>/dev/null; wait")
    return "\n".join(parts) + "\n", checked


def matches(expected, actual):
    """Whether the actual lines fit the expected ones, with [...] wildcards."""
    patterns = []
    for line in expected:
        if line == "[...]":
            patterns.append(None)
        else:
            patterns.append(re.compile(".*".join(re.escape(p) for p in line.split("[...]")) + r"\Z"))

    def fit(p, a):
        if p == len(patterns):
            return a == len(actual)
        if patterns[p] is None:
            return any(fit(p + 1, b) for b in range(a, len(actual) + 1))
        return a < len(actual) and patterns[p].match(actual[a]) is not None and fit(p + 1, a + 1)

    return fit(0, 0)


def unmarked_sh(page, blocks):
    return [f"{page}:{b.line}: a ```{b.kind} block that is not run must say why on its first line "
            f"(# not run here: REASON), or be a ```console transcript"
            for b in blocks if b.kind in ("sh", "bash", "shell")
            and not b.text.startswith("# not run here: ")]


def run_page(source, page, blocks, own_network, bin_dir):
    script, checked = session_script(blocks)
    if not checked:
        return []
    scratch = tempfile.mkdtemp(prefix="tcp9001-docs-")
    for folder in ("docs", "tools"):
        os.symlink(os.path.join(source, folder), os.path.join(scratch, folder))
    try:
        env = {"PATH": f"{bin_dir}:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
               "HOME": scratch, "LC_ALL": "C.UTF-8", "TZ": "UTC", "TERM": "dumb",
               "TCP9001_SOURCE": source}
        process = subprocess.Popen(["sh", own_network, "bash", "-c", script], cwd=scratch, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            out, _ = process.communicate(timeout=PAGE_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, _ = process.communicate()
            return [f"{page}: the examples took more than {PAGE_SECONDS} s; output so far:\n"
                    + out.decode(errors="replace")]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    text = out.decode(errors="replace")
    failures = [f"{page}: {line[len(HIDDEN_SET_UP):]}: a reader would not have it"
                for line in text.split("\n") if line.startswith(HIDDEN_SET_UP)]
    # Anything before the first example (own-network.sh's note that it ran
    # on the machine's network, where port 9001 may be taken) goes with
    # every failure of the page.
    preamble = text[:max(text.find(MARK.format(0)), 0)]
    for n, block in enumerate(checked):
        begin = text.find(MARK.format(n) + "\n")
        end = text.find(MARK.format(n + 1) + "\n") if n + 1 < len(checked) else len(text)
        if begin < 0:
            failures.append(f"{page}:{block.line}: the block never ran; the session said:\n{text}")
            break
        actual = text[begin + len(MARK.format(n)) + 1:end].rstrip("\n").split("\n")
        expected = block.text.rstrip("\n").split("\n")
        if not matches(expected, actual):
            failures.append(f"{page}:{block.line}: the example's output differs.\n" + preamble +
                            "--- written in the page\n" + "\n".join(expected) +
                            "\n--- printed when run\n" + "\n".join(actual))
    return failures


def main():
    source, exes = os.path.abspath(sys.argv[1]), sys.argv[2:5]
    pages = sys.argv[5:]
    if not pages:
        import glob
        pages = sorted({os.path.relpath(p, source) for pattern in PAGES
                        for p in glob.glob(os.path.join(source, pattern))})
    own_network = os.path.join(source, "tests", "own-network.sh")
    bin_dir = tempfile.mkdtemp(prefix="tcp9001-docs-bin-")
    failures, ran = [], 0
    try:
        for exe, name in zip(exes, ["tcp9001", "tcp9001-lab", "ifcctl"]):
            os.symlink(os.path.abspath(exe), os.path.join(bin_dir, name))
        for page in pages:
            blocks = blocks_of(os.path.join(source, page))
            failures += unmarked_sh(page, blocks)
            failures += unseen_by_reader(page, blocks)
            count = sum(1 for b in blocks if b.kind == "console")
            ran += count
            failures += run_page(source, page, blocks, own_network, bin_dir)
            print(f"{page}: {count} example(s) run")
    finally:
        shutil.rmtree(bin_dir, ignore_errors=True)
    for failure in failures:
        print("FAIL: " + failure + "\n")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

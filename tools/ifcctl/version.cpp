// ifcctl version: the line of `ifcctl --version`, from the header the build
// writes (the project version, and the commit when built from a checkout).
#include "ifcctl.h"
#include "ifcctl_version.h"

namespace ifcctl {

std::string version_line() {
    std::string line = "ifcctl " IFCCTL_VERSION;
    const std::string commit = IFCCTL_COMMIT;
    if (!commit.empty()) line += " (commit " + commit + ")";
    return line + "\n";
}

}  // namespace ifcctl

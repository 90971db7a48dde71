// ifcctl version: the lines of `ifcctl --version`, from the header the build
// writes (the project version, the commit when built from a checkout, and
// the licence).
#include "ifcctl.h"
#include "tcp9001_version.h"

namespace ifcctl {

std::string version_line() {
    std::string line = "ifcctl " TCP9001_VERSION;
    const std::string commit = TCP9001_COMMIT;
    if (!commit.empty()) line += " (commit " + commit + ")";
    return line + "\n" TCP9001_LICENCE "\n";
}

}  // namespace ifcctl

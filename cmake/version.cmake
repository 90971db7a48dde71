# Writes OUTPUT, the header of `ifcctl --version` and `tcp9001-lab --version`:
# the project's VERSION and the commit of the source tree in SOURCE_DIR (empty
# when it is no git checkout), plus "-modified" when tracked files differ from it. Run at every build; the file
# is rewritten only when its content changes, so nothing recompiles needlessly.
set(commit "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -c safe.directory=* -C ${SOURCE_DIR} rev-parse --short=12 HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(commit "")
  endif()
  if(commit)
    execute_process(COMMAND ${GIT} -c safe.directory=* -C ${SOURCE_DIR} status --porcelain
      --untracked-files=no OUTPUT_VARIABLE changes ERROR_QUIET)
    if(changes)
      string(APPEND commit "-modified")
    endif()
  endif()
endif()
set(text "// Generated at build time by version.cmake.\n#pragma once\n#define TCP9001_VERSION \"${VERSION}\"\n#define TCP9001_COMMIT \"${commit}\"\n\
#define TCP9001_LICENCE \"MIT License: see LICENSE (installed in share/doc/tcp9001/)\"\n")
file(WRITE ${OUTPUT}.new "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUTPUT}.new ${OUTPUT})
file(REMOVE ${OUTPUT}.new)

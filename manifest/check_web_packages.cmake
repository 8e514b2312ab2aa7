# The web UI is built with its own npm packages (vue-tsc, vite, ...) from web/node_modules, which
# tools/deps installs. Included at configure time, and run as a script (cmake -DWEB_DIR=... -P)
# before each web build, so a missing package says what to run instead of a shell's
# "vue-tsc: not found" halfway through the build.
set(_missing "")
if(NOT EXISTS "${WEB_DIR}/node_modules")
  set(_missing "${WEB_DIR}/node_modules")
else()
  foreach(tool vue-tsc vite)
    if(NOT EXISTS "${WEB_DIR}/node_modules/.bin/${tool}")
      list(APPEND _missing "${tool}")
    endif()
  endforeach()
endif()
find_program(_npm npm HINTS "${WEB_DIR}/../.tools/node/node_modules/.bin")
if(NOT _npm)
  list(PREPEND _missing "npm (Node.js)")
endif()
if(_missing)
  list(JOIN _missing ", " _missing_text)
  message(FATAL_ERROR
    "The web UI's npm packages are missing (${_missing_text}).\n"
    "Run ./tools/deps once (it installs the Debian packages, a Node.js the build supports and "
    "runs `npm ci` in web/), then build again (./tools/build). ./tools/run and ./tools/test run "
    "tools/deps themselves.")
endif()
unset(_missing)
unset(_npm CACHE)

# Sourced by the project's scripts (deps, build, test, run): the Node.js the web build uses. Vite
# and its bundler need Node.js ^20.19 or >=22.12; when the system's is older, tools/deps installs
# one from the npm registry into .tools/node, and this puts it first on PATH.

quelvarin_node_dir() {
  echo "${QUELVARIN_NODE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.tools/node}"
}

# True when a version text such as "v20.19.0" is one the web build supports.
node_version_supported() {
  local version=${1#v} major minor
  IFS=. read -r major minor _ <<<"$version"
  [[ $major =~ ^[0-9]+$ && $minor =~ ^[0-9]+$ ]] || return 1
  ((major == 20 && minor >= 19)) || ((major == 22 && minor >= 12)) || ((major >= 23))
}

# The project's own Node.js first on PATH, when tools/deps installed one.
use_project_node() {
  local bin
  bin="$(quelvarin_node_dir)/node_modules/.bin"
  if [ -x "$bin/node" ]; then
    case ":$PATH:" in
      *":$bin:"*) ;;
      *) PATH="$bin:$PATH" ;;
    esac
    export PATH
  fi
}

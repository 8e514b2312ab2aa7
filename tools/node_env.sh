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

# The project's own Node.js first on PATH, when tools/deps installed one, trusting the system's
# certificates.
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
  use_system_certificates
}

# Node.js trusts only the certificate authorities built into it, unless told otherwise (Debian's
# own Node.js is patched to trust the system's). Behind a network that inspects TLS, whose
# authority is added to the system's store, npm then fails on every download. This adds the
# system's store to the built-in one, for npm and every Node.js the scripts start; a store the
# caller named already is kept.
use_system_certificates() {
  local store=/etc/ssl/certs/ca-certificates.crt
  if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r "$store" ]; then
    export NODE_EXTRA_CA_CERTS=$store
  fi
}

# Runs npm with the given arguments, saying first what it fetches. A failing download is tried
# once more after 2 to 10 s (npm's own default waits up to a minute between three tries, minutes
# in all before a certificate error is told), and a download that stalls ends after 60 s;
# npm_config_fetch_retries and friends in the environment set other limits. When it fails, says
# what failed: the errors and the last downloads of its own log (npm itself may print no more
# than "Exit handler never called!"), and what to check behind a proxy or a network that
# inspects TLS.
npm_explained() {
  local logs status log
  logs=$(mktemp -d)
  echo "npm $1: downloading from ${npm_config_registry:-the npm registry} (a download that fails is tried once more, then npm gives up and this says why)"
  npm "$@" --logs-dir="$logs" \
    --fetch-retries="${npm_config_fetch_retries:-1}" \
    --fetch-retry-mintimeout="${npm_config_fetch_retry_mintimeout:-2000}" \
    --fetch-retry-maxtimeout="${npm_config_fetch_retry_maxtimeout:-10000}" \
    --fetch-timeout="${npm_config_fetch_timeout:-60000}" && status=0 || status=$?
  if [ "$status" -eq 0 ]; then
    rm -rf "$logs"
    return 0
  fi
  log=$(ls -t "$logs"/*.log 2>/dev/null | head -n 1)
  {
    echo "npm $1 failed (exit status $status)."
    if [ -n "$log" ]; then
      echo "The last errors and downloads in npm's log ($log):"
      grep -E '^[0-9]+ (error|warn|http fetch)' "$log" | tail -n 12 | sed 's/^/  /'
    fi
    echo "Behind a proxy, set HTTPS_PROXY (npm reads it) or \`npm config set proxy\`. Behind a network"
    echo "that inspects TLS (errors such as SELF_SIGNED_CERT_IN_CHAIN or UNABLE_TO_GET_ISSUER_CERT),"
    echo "add its authority to the system's store (/usr/local/share/ca-certificates/, then"
    echo "update-ca-certificates): the project's Node.js trusts that store."
  } >&2
  return "$status"
}

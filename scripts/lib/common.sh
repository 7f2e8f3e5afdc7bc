# Shared by scripts/test and scripts/run: install what is missing, then configure and build.
# Idempotent and quiet when everything is present.

VEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# Debian packages of the build and of the test tools.
VEL_APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache mold git ca-certificates tzdata
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libpq-dev postgresql
  nlohmann-json3-dev libspdlog-dev libfmt-dev libhowardhinnant-date-dev libcli11-dev
  libcpp-httplib-dev libkainjow-mustache-dev libcurl4-openssl-dev libssl-dev libsodium-dev libutf8proc-dev
  libhpdf-dev libsvgpp-dev libboost-dev libxlsxwriter-dev liborcus-dev libvips-dev libfreetype-dev libheif-dev libqrencode-dev libpng-dev
  chromium poppler-utils sqlite3 zbar-tools python3-openpyxl
  libwebkit2gtk-4.1-dev libarchive-dev libx11-dev xvfb imagemagick
  libreoffice-calc-nogui clang libclang-rt-dev
)

vel_log() { printf '[velmora] %s\n' "$*" >&2; }

vel_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

vel_install_apt() {
  local missing=() pkg status
  for pkg in "${VEL_APT_PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$pkg")
  done
  # Node.js may come from elsewhere than Debian (with its own npm): only the commands matter.
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
  [ ${#missing[@]} -eq 0 ] && return 0
  vel_log "instalando paquetes: ${missing[*]}"
  vel_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  vel_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

vel_install_npm() {
  [ -f "$VEL_ROOT/package-lock.json" ] || return 0
  local stamp="$VEL_ROOT/node_modules/.package-lock.json"
  if [ -f "$stamp" ] && [ "$stamp" -nt "$VEL_ROOT/package-lock.json" ]; then
    return 0
  fi
  vel_log "instalando paquetes npm"
  (cd "$VEL_ROOT" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
}

vel_install_deps() {
  vel_install_apt
  vel_install_npm
}

# Compiler cache that also hits for clean clones in other folders.
vel_ccache_env() {
  export CCACHE_BASEDIR="$VEL_ROOT"
  export CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
}

vel_jobs() {
  local n
  n=$(nproc 2>/dev/null || echo 4)
  echo "${VEL_JOBS:-$n}"
}

# vel_build DIR [cmake options...]: configure (once) and build everything in DIR.
vel_build() {
  local dir="$1"
  shift
  vel_ccache_env
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$VEL_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  else
    cmake "$dir" "$@" >/dev/null
  fi
  cmake --build "$dir" -j "$(vel_jobs)"
}

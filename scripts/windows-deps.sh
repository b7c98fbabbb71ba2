#!/usr/bin/env bash
# Builds the static MinGW-w64 libraries that the Windows build links and Debian packages only for
# Linux (RE2, pugixml, libdeflate, Dear ImGui), from Debian's source packages at the versions of
# the installed Linux -dev packages, so both builds use the same code.
#
# Each library is built once into the cache ($TARN_DEPS_CACHE, default <repo>/build-deps), in a
# folder named by its source package, version and build recipe; a run that finds them all there
# only rewrites the index (mingw-w64/deps.cmake) that cmake/Dependencies.cmake reads. Runs that
# share a cache wait for each other.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${TARN_DEPS_CACHE:-$repo/build-deps}
root=$cache/mingw-w64
recipe=$repo/cmake/windows-deps/CMakeLists.txt

libs=(re2 pugixml libdeflate imgui)
# The Linux package whose source version each Windows build matches.
declare -A dev=([re2]=libre2-dev [pugixml]=libpugixml-dev [libdeflate]=libdeflate-dev
  [imgui]=libimgui-dev)
# Tools for unpacking Debian sources and regenerating RE2's Unicode tables.
tools=(dpkg-dev xz-utils perl python3 python3-six unicode-data)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

# A change to how the libraries are built gives them new folders.
stamp=$(cat "$recipe" "$repo/cmake/mingw-w64.cmake" "$0" | sha256sum | cut -c1-10)

declare -A version key
read_versions() {
  local lib
  for lib in "${libs[@]}"; do
    version[$lib]=$(dpkg-query -W -f='${source:Version}' "${dev[$lib]}" 2>/dev/null || true)
    key[$lib]=$lib-${version[$lib]}-$stamp
  done
}

missing_libs() {
  local lib
  for lib in "${libs[@]}"; do
    if [ -z "${version[$lib]}" ] || [ ! -f "$root/${key[$lib]}/.complete" ]; then
      echo "$lib"
    fi
  done
}

write_index() {
  local lib var tmp
  tmp=$(mktemp "$root/deps.cmake.XXXXXX")
  {
    echo "# Written by scripts/windows-deps.sh: the MinGW-w64 builds of this source tree's libraries."
    for lib in "${libs[@]}"; do
      var=${lib^^}
      echo "set(TARN_DEPS_${var}_PREFIX \"$root/${key[$lib]}\")"
      echo "set(TARN_DEPS_${var}_VERSION \"${version[$lib]}\")"
    done
  } >"$tmp"
  chmod 644 "$tmp"
  mv -f "$tmp" "$root/deps.cmake"
}

have_sources() {
  local lib
  for lib in "${libs[@]}"; do
    apt-cache showsrc --only-source "$lib" 2>/dev/null | grep -qx "Version: ${version[$lib]}" ||
      return 1
  done
}

# Debian's source index, from the same mirror and suites as the machine's binary packages.
ensure_sources() {
  if have_sources; then return; fi
  local d=/etc/apt/sources.list.d
  if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list "$d"; then
    if [ -f "$d/debian.sources" ]; then
      echo "windows-deps: adding $d/debian-src.sources"
      sed -E 's/^Types:.*/Types: deb-src/' "$d/debian.sources" | $SUDO tee "$d/debian-src.sources" >/dev/null
    elif grep -qsE '^deb ' /etc/apt/sources.list; then
      echo "windows-deps: adding $d/debian-src.list"
      sed -nE 's/^deb /deb-src /p' /etc/apt/sources.list | $SUDO tee "$d/debian-src.list" >/dev/null
    else
      echo "windows-deps: no Debian package source found to add a source index for" >&2
      exit 1
    fi
  fi
  $SUDO apt-get update -qq
  if ! have_sources; then
    local lib
    for lib in "${libs[@]}"; do
      echo "windows-deps: apt source lacks $lib ${version[$lib]}" >&2
    done
    exit 1
  fi
}

mkdir -p "$root"
read_versions
if [ -z "$(missing_libs)" ]; then
  write_index
  exit 0
fi

exec 9>"$root/.lock"
flock 9
bash "$repo/scripts/deps.sh" "${tools[@]}"
read_versions
todo=($(missing_libs))
if ((${#todo[@]} == 0)); then
  write_index
  exit 0
fi

start=$SECONDS
work=$(mktemp -d "$root/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
ensure_sources

echo "windows-deps: building ${todo[*]} into $root"
apt_opts=(-qq --only-source)
if [ "$(id -u)" -eq 0 ]; then apt_opts+=(-o APT::Sandbox::User=root); fi
specs=()
for lib in "${todo[@]}"; do specs+=("$lib=${version[$lib]}"); done
(cd "$work" && apt-get source "${apt_opts[@]}" "${specs[@]}" >"$work/source.log" 2>&1) || {
  cat "$work/source.log" >&2
  exit 1
}

cmake_args=()
for lib in "${todo[@]}"; do
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$lib-*")
  if [ "$lib" = re2 ]; then
    # Debian's tarball leaves out the generated tables; make them from Debian's Unicode data.
    (cd "$src" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
      python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
      python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  fi
  cmake_args+=("-DTARN_${lib^^}_SOURCE=$src" "-DTARN_${lib^^}_PREFIX=$work/install/${key[$lib]}")
done

log=$work/build.log
# Paths relative to the unpacked sources let a compiler cache serve the next fresh build.
export CCACHE_BASEDIR=$work
if ! {
  cmake -S "$repo/cmake/windows-deps" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    "-DTARN_DEPS=$(IFS=';' && echo "${todo[*]}")" "${cmake_args[@]}" &&
    cmake --build "$work/build" -j "$(nproc)" &&
    cmake --install "$work/build"
} >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "windows-deps: build failed (log above)" >&2
  exit 1
fi

for lib in "${todo[@]}"; do
  rm -rf "${root:?}/${key[$lib]}"
  mv "$work/install/${key[$lib]}" "$root/${key[$lib]}"
  touch "$root/${key[$lib]}/.complete"
done
write_index
echo "windows-deps: built ${todo[*]} in $((SECONDS - start)) s"

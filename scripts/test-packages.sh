#!/usr/bin/env bash
# The packaging stage of the suite: builds the Debian packages (scripts/package.sh), validates the
# installed desktop entry and AppStream metainfo, runs lintian on the .deb files (errors fail,
# warnings are printed) and systemd-analyze verify on the rig's unit, then installs both packages
# with apt-get, runs the installed programs (brannoc-cli sends one tick onto a pseudo-terminal; the
# example templates and rig run onto pseudo-terminals; every document --help and the manual pages
# name is there; Debian's pytest runs a test with the bench's fixture, found by its entry point;
# the rig's unit runs under a real systemd, tests/service/test-unit.sh) and purges
# them again, checking that every file they brought is gone. Installing needs root. Called at the
# end of scripts/test.sh.
# Usage: test-packages.sh [build folder], default build/package.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${1:-build/package}
stage=$root/$dir/stage
started=$SECONDS
installed=()

fail() {
  echo "test-packages: $*" >&2
  exit 1
}

finish() {
  local status=$?
  # A failed run leaves nothing installed behind.
  if [ ${#installed[@]} -gt 0 ]; then
    apt-get remove --purge -y -qq -o DPkg::Lock::Timeout=120 "${installed[@]}" >/dev/null || true
  fi
  echo "Packaging stage: $((SECONDS - started)) s ($([ $status -eq 0 ] && echo passed || echo FAILED))"
  exit $status
}
trap finish EXIT

scripts/package.sh "$dir"

header=$dir/generated/brannoc/version.h
define() { sed -n "s/^#define $1 \"\\(.*\\)\"\$/\\1/p" "$header"; }
version=$(define BRANNOC_VERSION)
app_id=$(define BRANNOC_APP_ID)
arch=$(dpkg --print-architecture)
gui_deb=$root/$dir/brannoc_${version}_${arch}.deb
cli_deb=$root/$dir/brannoc-cli_${version}_${arch}.deb
[ -f "$gui_deb" ] || fail "no $gui_deb"
debs=("$gui_deb")
packages=(brannoc)
if [ -f "$cli_deb" ]; then
  debs+=("$cli_deb")
  packages+=(brannoc-cli)
else
  echo "test-packages: brannoc-cli is not in this tree yet: its package and checks are skipped"
fi

echo "== The installed files (DESTDIR=$stage)"
rm -rf "$stage"
DESTDIR=$stage cmake --install "$dir" >/dev/null
usr=$stage/usr
desktop-file-validate "$usr/share/applications/$app_id.desktop"
appstreamcli validate --no-net "$usr/share/metainfo/$app_id.metainfo.xml"
expected=(bin/brannoc share/man/man1/brannoc.1.gz "share/icons/hicolor/scalable/apps/$app_id.svg")
for size in 16 32 48 64 128 256; do
  expected+=("share/icons/hicolor/${size}x${size}/apps/$app_id.png")
done
if [[ " ${packages[*]} " == *" brannoc-cli "* ]]; then
  expected+=(bin/brannoc-cli share/man/man1/brannoc-cli.1.gz share/man/man7/brannoc-templates.7.gz
             share/man/man7/brannoc-rules.7.gz share/man/man7/brannoc-modbus.7.gz
             share/man/man7/brannoc-testing.7.gz share/man/man7/brannoc-control.7.gz)
  # The bench's Python package, and the dist-info that makes its plugin known to pytest.
  for module in __init__ bench control pytest_plugin; do
    expected+=("lib/python3/dist-packages/brannoc/$module.py")
  done
  expected+=("lib/python3/dist-packages/brannoc-$version.dist-info/METADATA"
             "lib/python3/dist-packages/brannoc-$version.dist-info/entry_points.txt")
  for example in counter.tpl live-vesk.tpl nmea.tpl example-rig.toml testing/test_logger.py; do
    expected+=("share/doc/brannoc-cli/examples/$example")
  done
fi
for file in "${expected[@]}"; do
  [ -s "$usr/$file" ] || fail "not installed: /usr/$file"
done
# The version is set once; the release notes must have caught up with it.
grep -q "<release version=\"$version\"" "$usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "the metainfo has no release $version"
zcat "$usr/share/doc/brannoc/changelog.gz" | head -1 | grep -qF "($version)" ||
  fail "the changelog does not begin with $version"

echo "== lintian"
lintian --fail-on error --display-level '>=warning' "${debs[@]}" || fail "lintian found errors"

if [[ " ${packages[*]} " == *" brannoc-cli "* ]]; then
  echo "== systemd-analyze verify"
  packaging/systemd/verify-unit.sh "$usr/bin/brannoc-cli" || fail "the rig's unit does not verify"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "test-packages: not root: installing the packages is skipped"
  exit 0
fi

echo "== apt-get install"
installed=("${packages[@]}")
apt-get install -y -qq -o DPkg::Lock::Timeout=120 "${debs[@]}" >/dev/null
files=()
while IFS= read -r path; do
  [ -d "$path" ] || files+=("$path")
done < <(dpkg -L "${packages[@]}")
echo "${#files[@]} files installed"

shown=$(QT_QPA_PLATFORM=offscreen /usr/bin/brannoc --version)
[ "$shown" = "Brannoc $version" ] || fail "brannoc --version said '$shown'"
# Also without any display, as over ssh.
shown=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM /usr/bin/brannoc --version)
[ "$shown" = "Brannoc $version" ] || fail "brannoc --version without a display said '$shown'"
# The window starts with the installed libraries and runs until it is told to end.
status=0
QT_QPA_PLATFORM=offscreen timeout 3 /usr/bin/brannoc || status=$?
[ $status -eq 124 ] || fail "the installed window ended by itself with status $status"

if [[ " ${packages[*]} " == *" brannoc-cli "* ]]; then
  shown=$(/usr/bin/brannoc-cli --version)
  [[ "$shown" == *"$version"* ]] || fail "brannoc-cli --version said '$shown'"
  python3 tests/packages/send_to_pty.py /usr/bin/brannoc-cli || fail "brannoc-cli send failed"

  echo "== the documents an installed user is pointed to"
  man -w brannoc-templates >/dev/null || fail "man -w brannoc-templates finds no page"
  [ "$(man brannoc-templates 2>/dev/null | grep -c crc16-modbus)" -ge 1 ] ||
    fail "man brannoc-templates does not describe crc16-modbus"
  # Where names of documents are given: a row per text, read as the user reads it. Every manual
  # page of ours named there (brannoc*(N)) must be found by man, every absolute path must exist;
  # other packages' pages (stty, udevadm) are theirs to install.
  pointers=(
    "brannoc-cli --help|/usr/bin/brannoc-cli --help"
    "brannoc-cli send --help|/usr/bin/brannoc-cli send --help"
    "brannoc-cli run --help|/usr/bin/brannoc-cli run --help"
    "SEE ALSO and FILES of brannoc-cli(1)|man brannoc-cli | sed -n '/^SEE ALSO/,\$p;/^FILES/,/^[A-Z]/p'"
    "SEE ALSO of brannoc-templates(7)|man brannoc-templates | sed -n '/^SEE ALSO/,\$p'"
    "brannoc-cli answer --help|/usr/bin/brannoc-cli answer --help"
    "SEE ALSO of brannoc-rules(7)|man brannoc-rules | sed -n '/^SEE ALSO/,\$p'"
    "SEE ALSO of brannoc-modbus(7)|man brannoc-modbus | sed -n '/^SEE ALSO/,\$p'"
    "FILES and SEE ALSO of brannoc-testing(7)|man brannoc-testing | sed -n '/^FILES/,\$p'"
    "SEE ALSO of brannoc(1)|man brannoc | sed -n '/^SEE ALSO/,\$p'"
  )
  for row in "${pointers[@]}"; do
    where=${row%%|*}
    text=$(MANWIDTH=200 bash -c "${row#*|}" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g')
    [ -n "$text" ] || fail "$where: no text"
    while IFS= read -r page; do
      man -w "${page%%(*}" >/dev/null 2>&1 || fail "$where names $page, which man does not find"
    done < <(grep -oE 'brannoc[a-z-]*\([0-9]\)' <<<"$text" | sort -u)
    while IFS= read -r path; do
      [ -e "$path" ] || fail "$where names $path, which is not there"
    done < <(grep -oE '/(usr|etc|lib)/[^ ,;)]*[^ ,;.)]' <<<"$text" | sort -u)
  done
  echo "every document named is installed"
  python3 tests/packages/examples_on_ptys.py /usr/bin/brannoc-cli \
    /usr/share/doc/brannoc-cli/examples || fail "the installed examples do not run"

  echo "== the bench's pytest plugin, found by Debian's pytest"
  shown=$(/usr/bin/python3 -c 'import importlib.metadata as m; print(m.version("brannoc"))')
  [ "$shown" = "$version" ] || fail "python3 finds the package brannoc at version '$shown'"
  # From an empty folder, with nothing but what the packages installed: no conftest, no
  # PYTHONPATH, the program on PATH.
  bench_test=$(mktemp -d)
  cp tests/packages/test_installed_bench.py "$bench_test/"
  (cd "$bench_test" && env -u PYTHONPATH -u BRANNOC_CLI PATH=/usr/bin:/bin \
     /usr/bin/python3 -m pytest -q -p no:cacheprovider test_installed_bench.py) ||
    fail "Debian's pytest did not run a test with the fixture brannoc_bench"
  rm -rf "$bench_test"

  echo "== the installed rig unit under systemd"
  tests/service/test-unit.sh || fail "the installed rig unit failed under systemd"
fi

echo "== apt-get remove --purge"
apt-get remove --purge -y -qq -o DPkg::Lock::Timeout=120 "${packages[@]}" >/dev/null
installed=()
left=()
for path in "${files[@]}"; do
  if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
done
[ ${#left[@]} -eq 0 ] || fail "left behind after purging: ${left[*]}"
# The bytecode the Python package's modules were compiled to is not dpkg's: the package's prerm
# removes it, and with it the folder.
python_package=/usr/lib/python3/dist-packages/brannoc
[ ! -e "$python_package" ] || fail "left behind after purging: $(find "$python_package")"

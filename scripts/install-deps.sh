#!/bin/sh
# Installs the Debian 12 packages the service needs: "runtime" for building and
# running it, "all" (the default) also for every test.
set -eu

RUNTIME="g++ cmake make pkg-config libcpp-httplib-dev nlohmann-json3-dev libbrotli-dev"
TESTING="libgtest-dev libgmock-dev iproute2 ipset iptables nginx-light util-linux clang libclang-rt-14-dev"

case "${1:-all}" in
  runtime) PKGS="$RUNTIME" ;;
  all) PKGS="$RUNTIME $TESTING" ;;
  *) echo "usage: $0 [runtime|all]" >&2; exit 2 ;;
esac

missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
echo "Installing:$missing"
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing ||
  { $SUDO apt-get update -q && $SUDO apt-get install -y -q --no-install-recommends $missing; }

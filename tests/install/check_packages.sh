#!/bin/sh
# Builds the Debian packages of a build folder (cpack -G DEB) and takes them through a life on a
# root of their own: installed with dpkg -i, the unit verified, the relay's configuration checked
# as the service's user, a changed conffile kept, then purged with nothing of theirs left behind.
#
# The root is this machine's, seen through an overlay whose writable layer is a tmpfs in a mount
# namespace of the test's own: whatever dpkg writes lands in that layer and vanishes with it,
# and the layer shows afterwards exactly what the packages left. Needs root (exit 77, a skip,
# otherwise).
#   tests/install/check_packages.sh BUILD
set -eu

if [ "${1:-}" = --inside ]; then
    shift
    inside=yes
else
    inside=no
fi
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing packages with dpkg into a root of their own needs root"
    exit 77
fi

if [ "$inside" = no ]; then
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    # cpack installs the build into a staging folder, then strips, packs and compresses.
    if ! (cd "$build_dir" && cpack -G DEB -B "$scratch/debs") >"$scratch/cpack.log" 2>&1; then
        cat "$scratch/cpack.log"
        exit 1
    fi
    for package in libbrenvik0 libbrenvik-dev brenvik-tools brenvik-relay; do
        ls "$scratch/debs/${package}_"*.deb >/dev/null
    done
    if ! unshare --mount --propagation private true 2>/dev/null; then
        echo "skipped: no mount namespace here (unshare --mount refused)"
        exit 77
    fi
    SCRATCH=$scratch unshare --mount --propagation private "$0" --inside "$build_dir"
    exit $?
fi

# --- In the mount namespace: the overlay root -----------------------------------------------
scratch=$SCRATCH
root=$scratch/root
layer=$scratch/layer
mkdir -p "$root" "$layer"
mount -t tmpfs -o mode=755 brenvik-layer "$layer"
mkdir "$layer/upper" "$layer/work"
if ! mount -t overlay brenvik-root -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$root"; then
    echo "skipped: overlay mounts are refused here"
    exit 77
fi
# Never let dpkg loose on anything but the overlay.
[ "$(findmnt -n -o FSTYPE --target "$root")" = overlay ]
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"  # no /run/systemd/system: the scripts leave systemctl alone
mount -t tmpfs tmpfs "$root/tmp"
mkdir "$root/tmp/debs" "$root/tmp/consumer"
cp "$scratch"/debs/*.deb "$root/tmp/debs/"
cp "$source_dir/consumer/main.c" "$source_dir/consumer/CMakeLists.txt" "$root/tmp/consumer/"

if ! chroot "$root" /bin/sh -eu <<'IN_ROOT'; then
set -x
export DEBIAN_FRONTEND=noninteractive
unset LD_LIBRARY_PATH
dpkg -i /tmp/debs/*.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }

# The library as a program finds it: through ld.so.cache, which the postinst brought up to date.
ldconfig -p | grep -q 'libbrenvik\.so\.0 '
cc /tmp/consumer/main.c $(pkg-config --cflags --libs brenvik) -o /tmp/consumer-pc
/tmp/consumer-pc >/dev/null
cmake -S /tmp/consumer -B /tmp/consumer-build >/dev/null
cmake --build /tmp/consumer-build >/dev/null
/tmp/consumer-build/consumer >/dev/null
brenvik-sim --version >/dev/null
brenvik-send --version >/dev/null

# The unit: systemd's own checks, and its hardening as systemd rates it (shown from 0, best, to 10; the threshold counts tenths).
unit=/usr/lib/systemd/system/brenvik-relay.service
verify=$(systemd-analyze verify "$unit" 2>&1) || { echo "$verify"; exit 1; }
[ -z "$verify" ] || { echo "systemd-analyze verify: $verify"; exit 1; }
systemd-analyze security --offline=yes --threshold=20 "$unit" >/tmp/security.log 2>&1 ||
    { tail -3 /tmp/security.log; exit 1; }
systemctl enable brenvik-relay.service >/dev/null 2>&1
test -L /etc/systemd/system/multi-user.target.wants/brenvik-relay.service

# Its own system user, which cannot log in.
entry=$(getent passwd brenvik-relay)
uid=$(echo "$entry" | cut -d: -f3)
[ "$uid" -lt 1000 ] && [ "$(echo "$entry" | cut -d: -f7)" = /usr/sbin/nologin ]
getent group brenvik-relay >/dev/null
dpkg-query -W -f='${Conffiles}\n' brenvik-relay | grep -q '^ /etc/brenvik/relay.toml '

# The configuration as shipped names secret files the operator writes; the service's user reads
# them or the check says why not.
check() { runuser -u brenvik-relay -- brenvik-relay --check-config /etc/brenvik/relay.toml 2>&1; }
out=$(check) && { echo "accepted with no secret files: $out"; exit 1; }
echo "$out" | grep -q '/etc/brenvik/tokens: No such file'
(umask 077; echo gateway-secret >/etc/brenvik/demo.secret; echo 0123456789abcdef0123456789abcdef >/etc/brenvik/tokens)
out=$(check) && { echo "accepted secret files its user cannot read: $out"; exit 1; }
echo "$out" | grep -q 'Permission denied'
chown brenvik-relay:brenvik-relay /etc/brenvik/demo.secret /etc/brenvik/tokens
[ "$(check)" = "configuration OK" ]
chmod 640 /etc/brenvik/tokens
out=$(check) && { echo "accepted a token file its group can read: $out"; exit 1; }
echo "$out" | grep -q 'group or others may access it'
chmod 600 /etc/brenvik/tokens
if echo "$out" | grep -q -e gateway-secret -e 0123456789abcdef0123456789abcdef; then echo "a secret in: $out"; exit 1; fi

# The relay runs as its user on the packaged layout (a free port here), its store in the
# service's state folder as systemd would make it.
sed -i 's/^listen = .*/listen = "127.0.0.1:0"/' /etc/brenvik/relay.toml
install -d -m 700 -o brenvik-relay -g brenvik-relay /var/lib/brenvik-relay
# setpriv execs the relay itself, so the signal and the exit status are the relay's own.
setpriv --reuid=brenvik-relay --regid=brenvik-relay --init-groups \
    brenvik-relay --config /etc/brenvik/relay.toml >/tmp/relay.log 2>&1 &
relay=$!
tries=0
until grep -q '^listening on 127.0.0.1:' /tmp/relay.log; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] && kill -0 $relay 2>/dev/null || { cat /tmp/relay.log; exit 1; }
    sleep 0.1
done
kill -TERM $relay
wait $relay
test -f /var/lib/brenvik-relay/relay.db

# Removed, the changed conffile stays; installed again, it is kept as changed.
dpkg -r brenvik-relay >/dev/null
grep -q '^listen = "127.0.0.1:0"' /etc/brenvik/relay.toml
dpkg -i /tmp/debs/brenvik-relay_*.deb >/dev/null 2>&1
grep -q '^listen = "127.0.0.1:0"' /etc/brenvik/relay.toml
[ "$(check)" = "configuration OK" ]

dpkg --purge brenvik-relay brenvik-tools libbrenvik-dev libbrenvik0 >/tmp/purge.log 2>&1 ||
    { cat /tmp/purge.log; exit 1; }
if dpkg-query -W 'brenvik*' 'libbrenvik*' 2>/dev/null | grep -q .; then exit 1; fi
# Debian keeps a package's system user after a purge, so that its uid is never given again.
getent passwd brenvik-relay >/dev/null
IN_ROOT
    echo "check_packages: a step in the package root failed (its commands are above)"
    exit 1
fi

# What the packages left: the upper layer holds every file written since the overlay was made.
# Only the operator's own secret files may remain, besides the user and dpkg's records.
left=$(cd "$layer/upper" && find . -path '*brenvik*' ! -path ./tmp ! -path './tmp/*' | sort)
expected=$(printf '%s\n' ./etc/brenvik ./etc/brenvik/demo.secret ./etc/brenvik/tokens)
if [ "$left" != "$expected" ]; then
    echo "left behind after the purge:"
    echo "$left"
    exit 1
fi
echo "packages installed, checked and purged cleanly"

#!/usr/bin/env bash
# The Debian package, end to end, on this machine (as root, as CI runs it):
# builds it (scripts/package), lets lintian check it, installs it with
# dpkg -i, runs the installed programs, checks the sample configurations
# with them, runs the demo's upload with the installed tarvo, SQL and server
# extension against a throw-away cluster, checks that dpkg keeps an edited
# configuration, then purges the package and installs the build's extension
# again for the other tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

if [[ $(id -u) -ne 0 ]]; then
  echo "package test: skipped (dpkg -i needs root)"
  exit 0
fi
if dpkg-query -W -f='${Status}' tarvo 2>/dev/null | grep -q "ok installed"; then
  echo "package test: the package tarvo is installed on this machine already; not touching it" \
    "(dpkg --purge tarvo, then run the test again)" >&2
  exit 1
fi

fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}

deb=$(scripts/package | tail -n 1)
[[ "$deb" == dist/tarvo_1.5.3_*.deb ]] || fail "unexpected package $deb"
echo "package test: built $deb"
dpkg-deb --field "$deb" Package Version Depends

lint_status=0
lintian --fail-on error "$deb" 2>&1 || lint_status=$?
((lint_status == 0)) || fail "lintian reports errors"

work=$(mktemp -d /tmp/tarvo-package.XXXXXX)
chmod 0755 "$work"
cleanup() {
  dpkg --purge tarvo >/dev/null 2>&1 || true
  # The other tests' cluster fixture installs the extension from build/ when
  # it differs; put it back now, so that nothing runs without it meanwhile.
  if [[ -f build/server/ludra_pelk.so ]]; then make -s -C build/server install >/dev/null; fi
  rm -rf -- "$work"
}
trap cleanup EXIT

dpkg -i "$deb"

# Files, conffiles and dependencies.
for f in /usr/bin/tarvo /usr/bin/pelk /lib/systemd/system/tarvo.service /etc/tarvo/config.yml \
  /etc/tarvo/pelk.yml /usr/lib/postgresql/15/lib/ludra_pelk.so \
  /usr/share/postgresql/15/extension/ludra_pelk.control /usr/share/postgresql/15/extension/ludra_pelk--1.1.sql /usr/share/postgresql/15/extension/ludra_pelk--1.0--1.1.sql \
  /usr/share/tarvo/ludra_attach_pelk_data.sql /usr/share/tarvo/ludra_archive_coordinator.sql /usr/share/tarvo/tarvo-dashboard.json \
  /usr/share/tarvo/tarvo-alerts.yml /usr/share/man/man1/tarvo.1.gz /usr/share/man/man1/pelk.1.gz \
  /usr/share/doc/tarvo/copyright /usr/share/doc/tarvo/changelog.gz /usr/share/doc/tarvo/README.md \
  /usr/share/doc/tarvo/docs/operations.md /usr/share/doc/tarvo/docs/scale-out.md; do
  [[ -f "$f" ]] || fail "$f is not installed"
done
conffiles=$(dpkg-query -W -f='${Conffiles}' tarvo)
for f in /etc/tarvo/config.yml /etc/tarvo/pelk.yml; do
  grep -q "^ $f " <<<"$conffiles" || fail "$f is not a conffile"
done
depends=$(dpkg-query -W -f='${Depends}' tarvo)
for dep in postgresql-15 libpq5 libyaml-cpp libfmt libsystemd0 libmicrohttpd12 liblz4 libxxhash zlib1g libstdc++6; do
  grep -q "$dep" <<<"$depends" || fail "no dependency on $dep in: $depends"
done
grep -q "^ExecStart=/usr/bin/tarvo load -c /etc/tarvo/config.yml$" /lib/systemd/system/tarvo.service ||
  fail "the unit does not start /usr/bin/tarvo"
[[ $(stat -c %U /var/lib/tarvo/csv) == postgres ]] || fail "/var/lib/tarvo/csv is not the server user's"
# Tarvo's subdirectories come with the package: a producer cannot make one
# first (Tarvo would refuse to start on it, and systemd restart it forever).
for sub in tarvo_swap tarvo_error; do
  [[ $(stat -c '%F %U %a' /var/lib/tarvo/csv/$sub) == "directory postgres 750" ]] ||
    fail "/var/lib/tarvo/csv/$sub is not a 0750 directory of the server user"
done
# The installed unit is sandboxed: exposure at most 4.0 ("OK" or better).
exposure=$(systemd-analyze security --offline=yes /lib/systemd/system/tarvo.service 2>&1 |
  sed -n 's/.*Overall exposure level for tarvo.service: \([0-9.]*\).*/\1/p')
[[ -n "$exposure" ]] || fail "systemd-analyze security rated nothing"
awk -v e="$exposure" 'BEGIN { exit !(e <= 4.0) }' || fail "the unit's exposure is $exposure, above 4.0"

# The installed programs, and the manual pages made from their help.
/usr/bin/tarvo --version | grep -Eqx "tarvo 1\.5\.3, commit [0-9a-f]{40}" || fail "tarvo --version"
/usr/bin/pelk --version | grep -Eqx "1\.5\.3, commit [0-9a-f]{40}" || fail "pelk --version"
zcat /usr/share/man/man1/tarvo.1.gz | grep -q 'ludra\\-data' || fail "tarvo(1) lacks the load options"
zcat /usr/share/man/man1/pelk.1.gz | grep -q '\\-\\-output' || fail "pelk(1) lacks the load options"

# The sample Pelk configuration loads a file of its table's shape; the
# sample Tarvo configuration is read to its end (Tarvo then waits for the
# server of the sample or fails at its directory, which this machine need not have).
printf 'instance_id,metric_dt,metric_name,metric_value\ndb-1,2024-02-09 07:05:03,cpu.load,0.25\n' \
  >"$work/sample.csv"
mkdir "$work/out"
/usr/bin/pelk load --config /etc/tarvo/pelk.yml --input "$work/sample.csv" --output "$work/out" ||
  fail "pelk load with /etc/tarvo/pelk.yml"
[[ -s "$work/out/0" ]] || fail "pelk wrote nothing"
status=0
# A server that cannot be reached is waited for: a stop after a few seconds ends
# that wait with status 0; a setup the sample cannot meet here ends it with 1.
timeout --preserve-status 10 setpriv --reuid=postgres --regid=postgres --init-groups -- /usr/bin/tarvo load -v \
  >"$work/tarvo.log" 2>&1 || status=$?
cat "$work/tarvo.log"
((status == 0 || status == 1)) || fail "tarvo with the sample configuration ended with status $status"
grep -q 'Pelk config path: "/etc/tarvo/pelk.yml"' "$work/tarvo.log" || fail "the sample config.yml was not read"
grep -qx 'metrics_listen: 127.0.0.1:9560' /etc/tarvo/config.yml || fail "the sample config.yml sets no metrics_listen"
if grep -Eq "Unable to read configuration file|Configuration file is invalid|Pelk config not specified|Unable to read Pelk|data directory not found" \
  "$work/tarvo.log"; then
  fail "tarvo rejects the sample configuration"
fi

# The demo's upload with the installed tarvo, SQL and extension.
PATH=/usr/bin:$PATH scripts/demo --installed

# dpkg keeps an edited configuration on reinstall and on remove; purge
# takes it away.
echo "# edited" >>/etc/tarvo/config.yml
dpkg -i "$deb" >/dev/null
grep -q "^# edited$" /etc/tarvo/config.yml || fail "reinstalling replaced an edited /etc/tarvo/config.yml"
dpkg -r tarvo >/dev/null
[[ ! -e /usr/bin/tarvo && ! -e /usr/lib/postgresql/15/lib/ludra_pelk.so ]] || fail "dpkg -r left programs behind"
[[ -f /etc/tarvo/config.yml ]] || fail "dpkg -r removed the configuration"
dpkg --purge tarvo >/dev/null
[[ ! -e /etc/tarvo && ! -e /var/lib/tarvo ]] || fail "dpkg --purge left /etc/tarvo or /var/lib/tarvo behind"
echo "package test: passed ($root/$deb)"

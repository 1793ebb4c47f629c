#!/usr/bin/env bash
# davfs2 mounts the real executable over HTTPS and git works in the mount: a small
# repository cloned into it, a new one made there (init, add, commit, gc). davfs2 locks
# each file it writes, so git's rename of "x.lock" over "x" has to submit both tokens.
# After the unmount the hosted folder holds both repositories whole and davfs2 kept
# nothing in lost+found. Skipped where this machine cannot mount (not root, no FUSE).
set -euo pipefail
binary=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serve.sh"
source "$here/git_on_mount.sh"

command -v mount.davfs >/dev/null || fail "mount.davfs is missing; scripts/setup installs davfs2"
(($(id -u) == 0)) || skip "mount.davfs mounts for root only, unless /etc/fstab names the mount"
{ exec 3<> /dev/fuse; } 2>/dev/null || skip "/dev/fuse is missing or cannot be opened here"
exec 3>&-

start_server "$binary" https
# The daemon runs as the user davfs2: it reads the certificate and keeps its cache (the
# test's own, gone with the test) below this folder.
chmod 711 "$WORK"
dav=$WORK/davfs mnt=$WORK/mnt
mkdir -p "$dav/cache" "$mnt"
chgrp davfs2 "$dav/cache"
chmod 775 "$dav/cache"
cp "$CACERT" "$dav/cert.pem"
chmod 644 "$dav/cert.pem"
url=https://127.0.0.1:$PORT/dav/
printf '%s editor s3cret\n' "$url" > "$dav/secrets"
chmod 600 "$dav/secrets"
# buf_size 64: davfs2 1.6 cannot list folders on Linux 6.16 and later with its default.
cat > "$dav/davfs2.conf" <<EOF
cache_dir $dav/cache
secrets $dav/secrets
trust_server_cert $dav/cert.pem
ask_auth 0
buf_size 64
EOF

mounted=false
unmount() {
  $mounted || return 0
  mounted=false
  # umount waits for the daemon, which first uploads what is still open or changed.
  timeout 180 umount "$mnt" && return 0
  echo "umount did not finish; detaching $mnt" >&2
  umount -l "$mnt" || true
  local pidfile
  pidfile=/var/run/mount.davfs/$(echo "${mnt#/}" | tr / -).pid
  [[ -f $pidfile ]] && kill "$(cat "$pidfile")" 2>/dev/null || true
  return 1
}
trap 'unmount || true; cleanup_server' EXIT

out=$(timeout 60 mount.davfs -o "conf=$dav/davfs2.conf" "$url" "$mnt" 2>&1) || {
  [[ $out == *"ermission denied"* || $out == *"not permitted"* ]] && skip "mounting is not allowed here: $out"
  fail "mount.davfs: $out"
}
mounted=true

git_in_mount "$mnt"
[[ -z $(ls -A "$mnt/lost+found") ]] || fail "davfs2 kept files it could not upload: $(ls -A "$mnt/lost+found")"
unmount || fail "the unmount did not finish"
git_on_server || fail "the hosted folder does not hold both repositories whole"
echo "git clone, init, add, commit and gc on davfs2: $work_head $cloned_head"
stop_server

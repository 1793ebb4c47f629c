#!/usr/bin/env bash
# rclone mount (webdav, vendor other, whole files cached while written) of the real
# executable over HTTPS, and git in the mount: a small repository cloned into it, a new
# one made there (init, add, commit, gc). The hosted folder then holds both repositories
# whole. Skipped where this machine cannot mount with FUSE.
set -euo pipefail
binary=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serve.sh"
source "$here/git_on_mount.sh"

command -v fusermount3 >/dev/null || fail "fusermount3 is missing; scripts/setup installs fuse3"
{ exec 3<> /dev/fuse; } 2>/dev/null || skip "/dev/fuse is missing or cannot be opened here"
exec 3>&-

start_server "$binary" https
conf=$WORK/rclone.conf mnt=$WORK/mnt log=$WORK/rclone-mount.log
mkdir -p "$mnt"
rclone_conf "$conf"

mounter=""
unmount() {
  [[ -n $mounter ]] || return 0
  local pid=$mounter _
  mounter=""
  mountpoint -q "$mnt" && fusermount3 -u "$mnt"
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    mountpoint -q "$mnt" && fusermount3 -uz "$mnt"
    return 1
  fi
  wait "$pid" || true
}
trap 'unmount || true; cleanup_server' EXIT

rclone --config "$conf" --ca-cert "$CACERT" mount tolvo: "$mnt" --vfs-cache-mode writes \
  --cache-dir "$WORK/rclone-cache" --vfs-write-back 1s --dir-cache-time 2s -v --log-file "$log" &
mounter=$!
for _ in $(seq 1 300); do
  mountpoint -q "$mnt" && break
  if ! kill -0 "$mounter" 2>/dev/null; then
    mounter=""
    grep -qiE 'not permitted|permission denied' "$log" && skip "mounting is not allowed here: $(tail -1 "$log")"
    fail "rclone mount ended: $(tail -5 "$log")"
  fi
  sleep 0.1
done
mountpoint -q "$mnt" || fail "rclone mount did not mount within 30 seconds"

git_in_mount "$mnt"
# rclone uploads a closed file a second later, in the background.
settled git_on_server || fail "the hosted folder does not hold both repositories whole"
unmount || fail "rclone mount did not end within 30 seconds of its unmount"
echo "git clone, init, add, commit and gc on rclone mount: $work_head $cloned_head"
stop_server

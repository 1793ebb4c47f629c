# Sourced by the mount tests (after serve.sh): git at work on a mounted share.
#   skip REASON                    -> says why and exits 77, which ctest counts as skipped
#   git_in_mount MOUNT             -> clone a small repository into MOUNT, then init, add,
#                                     commit and gc a new one there; both are checked
#                                     through the mount
#   git_on_server                  -> the hosted folder holds both repositories whole
#   settled CHECK...               -> runs CHECK until it passes, for at most a minute
set -euo pipefail

skip() {
  echo "SKIP: $*"
  if [[ -n ${SERVER_PID:-} ]]; then stop_server || true; fi
  exit 77
}
fail() { echo "FAIL: $*" >&2; exit 1; }

# git alone: no configuration of this machine or its user, and no prompt.
export HOME=$WORK/home GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0
mkdir -p "$HOME"
git config --global user.name "Interop Test"
git config --global user.email interop@example.com
git config --global init.defaultBranch main
g() { timeout 120 git "$@" || fail "git $* (status $?)"; }

# The repository that is cloned onto the share: three commits, a folder, a binary file.
origin=$WORK/origin
g init -q "$origin"
mkdir -p "$origin/src"
printf 'first\n' > "$origin/README"
g -C "$origin" add README
g -C "$origin" commit -qm "first"
printf 'int main() { return 0; }\n' > "$origin/src/main.c"
head -c 300000 /dev/urandom > "$origin/src/blob.bin"
g -C "$origin" add src
g -C "$origin" commit -qm "sources"
printf 'second\n' >> "$origin/README"
g -C "$origin" commit -qam "second"

# tree_of DIR: one "checksum path" line per tracked file of a work tree.
tree_of() { (cd "$1" && git ls-files -z | sort -z | xargs -0 sha256sum); }

git_in_mount() {
  local mnt=$1
  g clone -q "$origin" "$mnt/cloned"
  [[ $(g -C "$mnt/cloned" rev-parse HEAD) == $(g -C "$origin" rev-parse HEAD) ]] || fail "the clone's HEAD differs"
  diff <(tree_of "$origin") <(tree_of "$mnt/cloned") >&2 || fail "the clone's files differ"
  printf 'third\n' >> "$mnt/cloned/README"
  g -C "$mnt/cloned" commit -qam "third, on the share"
  g -C "$mnt/cloned" gc -q

  g init -q "$mnt/work"
  mkdir -p "$mnt/work/notes"
  printf 'one\n' > "$mnt/work/notes/a.txt"
  printf 'two\n' > "$mnt/work/b.txt"
  g -C "$mnt/work" add .
  g -C "$mnt/work" commit -qm "one"
  printf 'three\n' >> "$mnt/work/b.txt"
  g -C "$mnt/work" add b.txt
  g -C "$mnt/work" commit -qm "two"
  g -C "$mnt/work" gc -q
  g -C "$mnt/work" fsck --full --no-progress
  g -C "$mnt/cloned" fsck --full --no-progress
  [[ -z $(g -C "$mnt/work" status --porcelain) ]] || fail "the new repository's work tree is not clean"
  [[ $(g -C "$mnt/work" rev-list --count HEAD) == 2 ]] || fail "the new repository lacks a commit"
  [[ $(g -C "$mnt/cloned" rev-list --count HEAD) == 4 ]] || fail "the clone lacks a commit"
  work_head=$(g -C "$mnt/work" rev-parse HEAD)
  cloned_head=$(g -C "$mnt/cloned" rev-parse HEAD)
}

# Both repositories, read from the hosted folder itself and cloned back out of it.
git_on_server() {
  local repo
  for repo in work cloned; do
    git -C "$FOLDER/$repo" fsck --full --no-progress >&2 || return 1
    [[ -z $(git --no-optional-locks -C "$FOLDER/$repo" status --porcelain) ]] || return 1
  done
  [[ $(git -C "$FOLDER/work" rev-parse HEAD) == "$work_head" ]] || return 1
  [[ $(git -C "$FOLDER/cloned" rev-parse HEAD) == "$cloned_head" ]] || return 1
  rm -rf "$WORK/back"
  git clone -q "$FOLDER/cloned" "$WORK/back" && diff <(tree_of "$FOLDER/cloned") <(tree_of "$WORK/back") >&2
}

settled() {
  local _
  for _ in $(seq 1 60); do "$@" 2>/dev/null && return 0; sleep 1; done
  "$@"
}

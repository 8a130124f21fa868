# What Debian 12's Wine 8.0 does now and then in the desktop guest, how the steps of guest.sh
# tell it from a fault of ours, and what they do about it (docs/windows.md, "What Wine does that
# the harness allows for"). Each remedy is named for what it remedies and is called by the step
# that meets the trouble; each prints "note: ..." with what Wine did. A lost plug-in is let pass
# up to $wine_lost_plugs_allowed times in each part of a build, any other trouble once: past
# that the step fails, as it does at once wherever Wine did its share and our program did not.
# Sourced by guest.sh, whose driver (ask, start_driver, $shim), virtual modules (plug_module,
# unplug_module, replug_module) and names ($T, $vendor) it uses.

# wine_loader EXE: the Wine loader that runs it in one process. Debian's `wine` is the 32-bit
# loader where both are installed: it starts a 64-bit program through a second Wine process
# (start.exe), which costs seconds here, and interrupts reach only that one.
wine_loader() {
  local pe
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  if [ "$(od -An -tx1 -j$((pe + 24)) -N2 "$1" | tr -d ' ')" = 0b02 ] && [ -x /usr/lib/wine/wine64 ]; then
    echo /usr/lib/wine/wine64
  else
    echo wine
  fi
}

# wine_errors: what Wine's error channel said, for a first window of a session that did not come
# (that session runs with it on). Where Wine's desktop came up too late it makes one no window
# can use, and only its errors say so ("The explorer process failed to start").
wine_errors() {
  grep -a ':err:' "$tmp/wine.log" | tail -n 30 | sed "s/^/#   $T Wine: /"
}

# wine_may_fail REMEDY: counts one of Wine's troubles in this part of a build; true the first
# time, saying what is done about it, false after.
wine_failed=0
wine_may_fail() {
  wine_failed=$((wine_failed + 1))
  [ "$wine_failed" = 1 ] && echo "note: $T   $1"
}

# wine_may_lose_plug: counts a plug-in that Wine lost in this part of a build; true up to
# $wine_lost_plugs_allowed times, saying that the plug is repeated, false after. On fewer
# processors Wine's bus falls behind a quick replug and loses more of them; the diagnosis alone
# tells its loss from ours, and the bound keeps a Wine that loses most plug-ins from passing a
# part that took few, and the part within the guest's time (each repeat waits as a plug does).
wine_lost_plugs=0 wine_lost_plugs_allowed=5
wine_may_lose_plug() {
  wine_lost_plugs=$((wine_lost_plugs + 1))
  [ "$wine_lost_plugs" -le "$wine_lost_plugs_allowed" ] &&
    echo "note: $T   the plug is repeated ($wine_lost_plugs of at most $wine_lost_plugs_allowed in the part)"
}

# wine_lost_the_plug WHAT: after a plug-in whose text did not come, what Wine did; $reply (the
# wait's answer) is kept. Where Wine listed the module and sent an arrival notice to the driver's
# own window (registered for the notices as our program's is), the fault is ours: false. Where it
# never listed the module, or listed it and told no window, Wine lost the plug-in: true within
# the part's bound (wine_may_lose_plug).
wine_lost_the_plug() {
  local waited=$reply notices why
  ask notices
  notices=${reply#ok }
  ask listed 2000 "$vendor"
  if [ "${reply%% *}" != ok ]; then
    why="Wine never listed the module"
  elif [ "${notices%% *}" = 0 ]; then
    why="Wine listed the module but sent no arrival notice"
  else
    echo "#   $T $1: Wine listed the module and sent ${notices%% *} arrival notices: not taken"
    reply=$waited
    return 1
  fi
  reply=$waited
  echo "note: $T $1: $why (${notices%% *} arrival, ${notices##* } removal notices since the plug-in)"
  wine_may_lose_plug
}

# plug_again_where_wine_lost_it TEXT WHAT NAME OPTIONS...: after a plug-in of NAME whose TEXT did
# not come, unplugs it and plugs it in once more where Wine lost the plug-in (wine_lost_the_plug);
# $reply is then the second wait's answer, else still the first's.
plug_again_where_wine_lost_it() {
  local text=$1 what=$2 name=$3
  shift 3
  wine_lost_the_plug "$what" || return 0
  unplug_module "$name"
  ask notices
  plug_module "$name" "$@"
  ask wait 20000 "$text"
}

# replug_again_where_wine_lost_it WHAT NAME TEXT: after a replug of NAME that was taken by
# neither notice nor listing, replugs it once more where Wine lost it (wine_lost_the_plug) and
# waits for TEXT; false where it did not, or where the text did not come the second time either.
replug_again_where_wine_lost_it() {
  wine_lost_the_plug "$1" || return 1
  ask notices
  replug_module "$2" || return 1
  ask wait 20000 "$3"
  [ "${reply%% *}" = ok ] || { echo "#   $T $1, repeated: ${reply#fail }"; return 1; }
}

# new_session BUILD: a new Wine session of this build's driver, which knows only the devices the
# kernel has (wine_may_fail); false where one was started already in this part of the build.
new_session() {
  wine_may_fail "its session is restarted once" || return 1
  ask quit
  wineserver -k
  wineserver -w
  start_driver "$1" "$shim"
}

hidraw_nodes() { ls /sys/class/hidraw 2>/dev/null | paste -sd' '; }  # the kernel's, on one line

# new_session_where_wine_kept_a_removed_module BUILD: every module is unplugged and Wine still
# lists one ($reply: "fail still listed: ..."). Where the kernel has no hidraw node left, Wine's
# bus kept a device the kernel removed: its traces show it dropped only when another device
# arrives, its dead node read in a loop meanwhile. A new session (new_session) is then asked
# again, and $reply is its answer.
new_session_where_wine_kept_a_removed_module() {
  local nodes
  nodes=$(hidraw_nodes)
  if [ -n "$nodes" ]; then
    echo "#   $T the kernel still has the hidraw nodes $nodes"
    return 0
  fi
  echo "note: $T Wine still lists a module the kernel has removed (${reply#fail still listed: })"
  new_session "$1" || return 0
  ask unlisted 60000 "$vendor"
}

# watch_again_where_wine_lost_the_replug BUILD: after a replug that watch_replug did not see
# printed whole ($ok says what went missing), what Wine did. Where no notice that would tell of
# the missing line reached the driver's own window either (none at all for "removed 0", as an
# arrival alone tells of a replug too; no arrival for the second "attached 0"), Wine lost the
# replug: watch_replug runs once more in a new session (new_session). Where such a notice came,
# the fault is ours, and the step's check fails on $ok as it stands.
watch_again_where_wine_lost_the_replug() {
  local notices arrivals removals told
  ask notices
  notices=${reply#ok }
  arrivals=${notices%% *} removals=${notices##* }
  case $ok in
    'no "removed 0"') told=$((arrivals + removals)) ;;
    'no second "attached 0"') told=$arrivals ;;
    *) return 0 ;;
  esac
  if [ "$told" != 0 ]; then
    echo "#   $T watch: Wine sent $arrivals arrival, $removals removal notices for the replug"
    return 0
  fi
  echo "note: $T watch ($ok): Wine sent $arrivals arrival, $removals removal notices for the replug"
  new_session "$1" || return 0
  echo "note: $T   watch is run once more"
  watch_replug
}

#!/usr/bin/env bash
# scripts/check-includes.sh against small source trees: each case writes one
# tree (file, then the headers it includes) and says whether the check must
# pass, and what it must print.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-includes.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME EXPECTED_RC EXPECTED_TEXT FILE:INCLUDE,INCLUDE... ...
check() {
  local name=$1 want_rc=$2 want_text=$3
  shift 3
  local tree="$work/$name/src" entry file includes
  for entry in "$@"; do
    file=${entry%%:*}
    includes=${entry#*:}
    mkdir -p "$tree/$(dirname "$file")"
    : >"$tree/$file"
    IFS=, read -ra list <<<"$includes"
    for include in "${list[@]}"; do
      [ -n "$include" ] && printf '#include <vector>\n#include "%s"\n' "$include" >>"$tree/$file"
    done
  done
  local out rc
  out=$(bash "$script" "$tree" 2>&1)
  rc=$?
  if [ "$rc" != "$want_rc" ] || ! grep -qF -- "$want_text" <<<"$out"; then
    echo "FAIL $name: exit $rc (want $want_rc), output:"
    echo "$out"
    echo "(want a line with: $want_text)"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check down-only 0 "includes run one way" \
  main.cpp:client/app/app.h \
  client/app/app.h: client/app/app.cpp:client/app/app.h,client/share/share.h,utils/log.h \
  client/share/share.h:torrentclient/engine.h \
  torrentclient/engine.h:webtorrent/bridge.h,messages/info.h \
  webtorrent/bridge.h:webrtc/peer.h webrtc/peer.h:utils/log.h messages/info.h: utils/log.h:

check upward-folder 1 "utils/buildinfo/page.h:2: includes utils_web/http.h: room utils_web is above utils" \
  utils/buildinfo/page.h:utils_web/http.h utils_web/http.h:

check upward-client-room 1 "client/share/share.cpp:2: includes client/app/app.h: room client/app is above client/share" \
  client/share/share.cpp:client/app/app.h client/app/app.h:

check plain-client-below-app-room 1 "room client is above client/localapi" \
  client/localapi/routes.cpp:client/app.h client/app.h:

# The loop runs through e2ee/bytes.cpp and its header only: one unit.
check loop-across-rooms-of-one-level 1 "include loop spanning rooms e2ee, webrtc" \
  webrtc/peer.h:e2ee/bytes.h e2ee/bytes.h: e2ee/bytes.cpp:e2ee/bytes.h,webrtc/peer.h

check loop-inside-one-room 0 "includes run one way" \
  utils/log.h:utils/log_text_formatter.h utils/log_text_formatter.h: \
  utils/log_text_formatter.cpp:utils/log.h

check unknown-folder 1 "room extras has no place in the include order" \
  extras/tool.cpp:utils/log.h utils/log.h:

check includes-of-other-trees-ignored 0 "includes run one way" \
  utils/log.cpp:brindlemo_build_info.inc,gtest/gtest.h

[ "$failures" = 0 ]

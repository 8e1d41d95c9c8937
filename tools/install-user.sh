#!/usr/bin/env bash
# Installs a built program for the current user, laid out so that it can
# update itself:
#   $XDG_DATA_HOME/com.tessvika.orvelle/versions/<version>/orvelle
#   $XDG_DATA_HOME/com.tessvika.orvelle/current -> versions/<version>
#   $XDG_DATA_HOME/applications/com.tessvika.orvelle.desktop (runs current/orvelle)
# usage: tools/install-user.sh [program]   (default: build/host-release/shell/orvelle)
set -euo pipefail
cd "$(dirname "$0")/.."
PROGRAM=${1:-build/host-release/shell/orvelle}
[ -x "$PROGRAM" ] || { echo "no program at $PROGRAM: build first (tools/dev.sh build)" >&2; exit 1; }
VERSION=$(sed -n 's/^project(orvelle VERSION \([0-9A-Za-z.+-]*\).*/\1/p' host/CMakeLists.txt)
[ -n "$VERSION" ] || { echo "cannot read the version from host/CMakeLists.txt" >&2; exit 1; }
DATA=${XDG_DATA_HOME:-$HOME/.local/share}
ROOT=$DATA/com.tessvika.orvelle

install -d -m 700 "$ROOT" "$ROOT/versions" "$ROOT/versions/$VERSION"
# the program under a temporary name first, then renamed into place
install -m 755 "$PROGRAM" "$ROOT/versions/$VERSION/.orvelle.new"
mv -f "$ROOT/versions/$VERSION/.orvelle.new" "$ROOT/versions/$VERSION/orvelle"
# `current` is switched with one rename, as the updater does
ln -sfn "versions/$VERSION" "$ROOT/.current.new"
mv -Tf "$ROOT/.current.new" "$ROOT/current"

install -d "$DATA/applications"
cat > "$DATA/applications/com.tessvika.orvelle.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=星野绘台
Name[en]=Orvelle
Comment=AI image generation on an infinite canvas
Exec="$ROOT/current/orvelle"
Terminal=false
Categories=Graphics;
StartupWMClass=orvelle
EOF
echo "installed $VERSION: $ROOT/current/orvelle (launcher: $DATA/applications/com.tessvika.orvelle.desktop)"

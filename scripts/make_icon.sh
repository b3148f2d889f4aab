#!/usr/bin/env bash
# Renders the app's mark (src/ui/icons/tarn.svg) into the PNG sizes the window and tray use and
# into the multi-size tarn.ico that Windows shows for the exe, the Start menu and the installer.
# The results are committed; run this again after changing the SVG (needs ImageMagick).
set -euo pipefail
cd "$(dirname "$0")/../src/ui/icons"
sizes=(16 24 32 48 64 128 256)
for s in "${sizes[@]}"; do
  convert -background none -density 300 tarn.svg -resize "${s}x${s}" "tarn_$s.png"
done
convert $(printf 'tarn_%s.png ' "${sizes[@]}") tarn.ico

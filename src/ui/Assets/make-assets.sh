#!/usr/bin/env bash
# Draws the launcher's pictures and copies its font faces. The results are committed; run this
# again only to change them. Needs ImageMagick and fonts-roboto-unhinted (scripts/setup).
set -euo pipefail
cd "$(dirname "$0")"
img=Images
fonts=Fonts
mkdir -p "$img" "$fonts"
roboto=/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF
black="$roboto/Roboto-Black.ttf"

# Fonts: Roboto (Apache-2.0) under the names the launcher embeds; the family is known as "Bender".
cp "$roboto/Roboto-Black.ttf" "$fonts/bender.black.otf"
cp "$roboto/Roboto-Bold.ttf" "$fonts/bender.bold.otf"
cp "$roboto/Roboto-Light.ttf" "$fonts/bender.light.otf"
cp "$roboto/Roboto-Regular.ttf" "$fonts/bender.regular.otf"
cp /usr/share/common-licenses/Apache-2.0 "$fonts/LICENSE-Apache-2.0.txt"
zcat -f /usr/share/doc/fonts-roboto-unhinted/copyright > "$fonts/COPYRIGHT.txt" 2>/dev/null ||
  cp /usr/share/doc/fonts-roboto-unhinted/copyright "$fonts/COPYRIGHT.txt"

# Background: a dark red dusk over a ridge of hills, 1920 x 1080.
convert -size 1920x1080 gradient:'#2a0505'-'#050101' \
  \( -size 1920x1080 radial-gradient:'#6a1010'-none -geometry +0+0 \) -compose screen -composite \
  -fill '#140303' -draw "path 'M 0,760 L 220,640 L 420,700 L 640,560 L 860,660 L 1080,520 L 1300,640 L 1520,580 L 1740,690 L 1920,620 L 1920,1080 L 0,1080 Z'" \
  -fill '#0b0202' -draw "path 'M 0,880 L 300,800 L 560,860 L 820,770 L 1120,850 L 1400,760 L 1680,840 L 1920,790 L 1920,1080 L 0,1080 Z'" \
  -fill '#ffcc8044' -draw "circle 1460,330 1460,390" \
  -blur 0x1.5 -quality 88 "$img/menu.jpg"

# Logo: a ring with a bold V, 1024 x 1024, transparent around it.
convert -size 1024x1024 xc:none \
  -fill none -stroke '#b01818' -strokewidth 44 -draw "circle 512,512 512,72" \
  -stroke '#f0e6d8' -strokewidth 10 -draw "circle 512,512 512,120" \
  -stroke none -fill '#f0e6d8' -draw "polygon 262,300 402,300 512,620 622,300 762,300 572,780 452,780" \
  -fill '#b01818' -draw "polygon 452,780 572,780 542,860 482,860" \
  "$img/logo.png"

# Community chat: a speech bubble, 276 x 218.
convert -size 276x218 xc:none -fill '#ffffff' \
  -draw "roundrectangle 8,8 268,160 40,40" \
  -draw "polygon 60,150 120,150 48,212" \
  -fill '#2b0000' -draw "circle 88,84 88,102" -draw "circle 138,84 138,102" -draw "circle 188,84 188,102" \
  "$img/discord.png"

# Second forum: two overlapping bubbles, 264 x 233.
convert -size 264x233 xc:none -fill '#ffffff' \
  -draw "roundrectangle 6,6 180,120 26,26" -draw "polygon 40,112 84,112 30,160" \
  -fill '#d9d9d9' -draw "roundrectangle 88,96 258,200 26,26" -draw "polygon 200,192 236,192 244,228" \
  -fill '#2b0000' -draw "rectangle 30,44 156,56" -draw "rectangle 30,72 120,84" \
  -draw "rectangle 112,134 232,146" -draw "rectangle 112,160 196,172" \
  "$img/forum_b.png"

# First forum: a page of topic lines, 274 x 164.
convert -size 274x164 xc:none -fill '#ffffff' \
  -draw "roundrectangle 6,6 268,158 22,22" \
  -fill '#2b0000' -draw "circle 40,44 40,56" -draw "rectangle 66,38 240,50" \
  -draw "circle 40,84 40,96" -draw "rectangle 66,78 210,90" \
  -draw "circle 40,124 40,136" -draw "rectangle 66,118 226,130" \
  "$img/forum_a.png"

# Window buttons, 50 x 50 white glyphs.
convert -size 50x50 xc:none -fill '#ffffff' -draw "rectangle 12,32 38,36" "$img/minimize.png"
convert -size 50x50 xc:none -fill none -stroke '#ffffff' -strokewidth 4 -draw "rectangle 13,13 37,37" "$img/maximize.png"
convert -size 50x50 xc:none -stroke '#ffffff' -strokewidth 4 -draw "line 14,14 36,36" -draw "line 36,14 14,36" "$img/close.png"

# A save without a screenshot: a dim frame with a question mark, 768 x 768.
convert -size 768x768 xc:'#1a0606' -fill none -stroke '#5a1a1a' -strokewidth 16 \
  -draw "roundrectangle 40,40 728,728 40,40" -stroke none -fill '#8a2a2a' \
  -font "$black" -pointsize 420 -gravity center -annotate +0+10 '?' "$img/not_found.png"

# The program icon: the logo at six sizes in one Windows icon.
convert "$img/logo.png" -background none \
  \( -clone 0 -resize 16x16 \) \( -clone 0 -resize 32x32 \) \( -clone 0 -resize 48x48 \) \
  \( -clone 0 -resize 64x64 \) \( -clone 0 -resize 128x128 \) \( -clone 0 -resize 256x256 \) \
  -delete 0 "$img/icon.ico"

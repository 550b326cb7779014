# Shared by the window tests: what a screenshot of the painted page must show.
# Source it; it defines functions only.

# The red, green and blue of one pixel of an image, as "r g b".
pixel() {
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:
}

# page_painted IMAGE SPOT...: the image is the page alone (its top left is the page's).
# Black at each SPOT (WxH+X+Y; a star or two may be there, so take a mean), the bead's
# light figure in the middle column, the home sphere top left. Prints what is wrong and
# returns 1, or returns 0.
page_painted() {
  local shot=$1 w h spot mean run r g b
  shift
  read -r w h < <(identify -format "%w %h" "$shot")
  for spot in "$@"; do
    mean=$(convert "$shot" -crop "$spot" +repage -colorspace gray -format "%[fx:int(255*mean)]" info:)
    [ "$mean" -lt 24 ] || { echo "not a black page at $spot (mean $mean)"; return 1; }
  done
  # The bead: along the middle column the psi's stem is the longest light run, about 90 px
  # of a 168 px bead.
  run=$(convert "$shot" -crop "1x${h}+$((w / 2))+0" +repage -colorspace gray -depth 8 txt:- |
        awk -F'[(,)]' 'NR>1 { v=$4+0; if (v>120) { n++; if (n>best) best=n } else n=0 } END { print best+0 }')
  [ "$run" -ge 60 ] && [ "$run" -le 130 ] || { echo "no bead figure in the middle column (longest light run $run px)"; return 1; }
  read -r r g b < <(pixel "$shot" 34 32)
  [ "$r" -gt 120 ] && [ "$g" -gt 120 ] && [ "$b" -gt 120 ] || { echo "no home sphere at 34,32 ($r $g $b)"; return 1; }
}

# stars_behind IMAGE AREA...: the star field shows in the page's empty margins: light
# specks on the black in each AREA (WxH+X+Y). The window draws the stars under a
# transparent page; a page that hid them, or a field not drawn, leaves the margins black.
# Each area should be large enough to hold a few stars (one per 2600 px^2). Prints what is
# wrong and returns 1, or returns 0.
stars_behind() {
  local shot=$1 area n
  shift
  for area in "$@"; do
    n=$(convert "$shot" -crop "$area" +repage -colorspace gray -depth 8 txt:- |
        awk -F'[(,)]' 'NR>1 && $4+0 > 40 { n++ } END { print n+0 }')
    [ "$n" -ge 2 ] || { echo "no stars in the margin at $area ($n light pixels)"; return 1; }
  done
}

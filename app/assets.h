// The page template and its two assets, turned into byte arrays by the build.
#pragma once
#include <span>

namespace qy::ui {

extern const std::span<const unsigned char> kHtml;  // UTF-8, "{{FONT}}" and "{{PSI}}" once each
extern const std::span<const unsigned char> kPsi;   // the emblem, 512 by 512 RGBA PNG
extern const std::span<const unsigned char> kFont;  // EB Garamond Regular, TrueType

}  // namespace qy::ui

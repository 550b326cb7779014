// The page handed to the window: the template with its two assets inlined as Base64.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace qy::ui {

// The first "{{PSI}}" and then the first "{{FONT}}" are replaced by the Base64 of the
// emblem and of the font; a placeholder that is missing is skipped.
std::string assemblePage(std::string_view html, std::span<const unsigned char> psi,
                         std::span<const unsigned char> font);

// The program's page, from kHtml, kPsi and kFont.
std::string page();

}  // namespace qy::ui

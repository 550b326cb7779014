/*
 * Copies the template into a string and swaps its markers for Base64 text, leaving the built-in
 * arrays untouched.
 */
#include "app/assemble.h"

#include "app/assets.h"
#include "storage/base64.h"

namespace qy::ui {
namespace {

void replaceFirst(std::string& text, std::string_view placeholder, const std::string& with) {
  const auto at = text.find(placeholder);
  if (at != std::string::npos) {
    text.replace(at, placeholder.size(), with);
  }
}

}  // namespace

std::string assemblePage(std::string_view html, std::span<const unsigned char> psi,
                         std::span<const unsigned char> font) {
  std::string text(html);
  replaceFirst(text, "{{PSI}}", keys::base64(psi.data(), psi.size()));
  // Base64 has no braces, so the emblem's text inserted just before cannot contain this marker.
  replaceFirst(text, "{{FONT}}", keys::base64(font.data(), font.size()));
  return text;
}

std::string page() {
  // The size is passed along, so the array needs no closing zero byte.
  return assemblePage({reinterpret_cast<const char*>(kHtml.data()), kHtml.size()}, kPsi, kFont);
}

}  // namespace qy::ui

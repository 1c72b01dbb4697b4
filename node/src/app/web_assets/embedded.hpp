#pragma once
// The page, its script and Alpine.js as compiled into the program (the file
// that defines these is generated from node/assets at build time). The
// views point at static data and stay valid for the life of the program.

#include <string_view>

namespace ozra::app::web_assets {

std::string_view page_html();
// The page script with the release origin of the build put in.
std::string_view ui_script();
std::string_view alpine_script();

}  // namespace ozra::app::web_assets

#pragma once
// The pages that the title bar tests load lie under the title bar, its first row 40 px high, on a light grey
// ground; only their own elements differ.

#include <string>

namespace e2e {

// Such a page's start up to its body's opening tag, with `style` for the page's own elements (from
// a line of its own).
inline std::string titlebar_page_start(const std::string& style) {
    return R"(<!doctype html><html><head><meta charset="utf-8">
<meta name="murmurly-titlebar" content="3" data-row="40">
<style>
html, body { margin: 0; height: 100%; background: #f0f0f0; })" + style + "</style></head><body>";
}

}  // namespace e2e

/*
 * Cuts a long text into entries that share one key, each cut moved back off UTF-8 continuation
 * bytes, so that the pieces joined in order give the text again.
 */
#include "claude/runs/claude_stream_partial.hpp"

namespace claude_stream_partial {

std::vector<claude_proto::AgentTurnEvent> text_pieces(std::string_view key, std::string_view text, bool thinking) {
    std::vector<claude_proto::AgentTurnEvent> pieces;
    while (!text.empty()) {
        size_t cut = std::min(max_piece_bytes, text.size());
        while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        // A cut of 0 would remove nothing and the loop would never end.
        if (cut == 0) cut = std::min(max_piece_bytes, text.size());  // not UTF-8 at all: cut by bytes
        claude_proto::AgentTurnEvent entry;
        auto* piece = thinking ? entry.mutable_thinking() : entry.mutable_text();
        piece->set_key(std::string(key));
        piece->set_text(std::string(text.substr(0, cut)));
        pieces.push_back(std::move(entry));
        text.remove_prefix(cut);
    }
    return pieces;
}

}  // namespace claude_stream_partial

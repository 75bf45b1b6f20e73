// The files of a host's message: kinds, limits, the backend-only address rules, redirects, the blocks and
// the user line, fetched from a real server on loopback.
#include "claude/runs/claude_attach.hpp"
#include "claude/runs/claude_attach_kind.hpp"
#include "claude/runs/claude_run_host_work.hpp"
#include "platform/base64.hpp"
#include "support/http_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace {

using claude_attach_kind::AttachmentKind;
using test_support::HttpResponse;
using test_support::HttpServer;

// The eight signature bytes and five of filler. It is no decodable image, but the media type is
// read from the leading bytes only.
const std::string png("\x89PNG\r\n\x1a\n-rest", 13);

// The size is what the message declares, not what the server sends. With the default 0, an
// oversized file can be caught only by the bytes that arrive.
claude_proto::AgentAttachment attachment(const std::string& url, const std::string& name, const std::string& mime,
                                         uint64_t size = 0) {
    claude_proto::AgentAttachment file;
    file.set_url(url);
    file.set_name(name);
    file.set_mime(mime);
    file.set_size(size);
    return file;
}

// Checks the closing newline, which parse() would skip as whitespace. The result is a plain string
// for a message without files and an array of blocks otherwise.
nlohmann::json content_of(const std::string& line) {
    EXPECT_TRUE(line.ends_with("\n"));
    return nlohmann::json::parse(line)["message"]["content"];
}

// The media type is matched without parameters, case or surrounding spaces, and wins when it is
// specific: image/PNG with a parameter beats the name a.bin. An empty or generic type falls back
// to the name's extension, also in any case. With an unknown extension (gz) or none (Makefile)
// there is no kind.
TEST(AttachKind, KindsComeFromTheMediaTypeThenTheName) {
    struct Case {
        const char* mime;
        const char* name;
        std::optional<AttachmentKind> kind;
    } cases[] = {
        {"image/PNG; x=1", "a.bin", AttachmentKind::Image},
        {"application/pdf", "a", AttachmentKind::Document},
        {" text/x-weird ", "a", AttachmentKind::Text},
        {"application/json", "", AttachmentKind::Text},
        {"application/octet-stream", "NOTES.TXT", AttachmentKind::Text},
        {"application/octet-stream", "photo.JpEg", AttachmentKind::Image},
        {"", "paper.pdf", AttachmentKind::Document},
        {"application/octet-stream", "a.tar.gz", std::nullopt},
        {"application/octet-stream", "Makefile", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mime) + " " + c.name);
        EXPECT_EQ(claude_attach_kind::kind_of(c.mime, c.name), c.kind);
    }
}

// Each format needs its complete signature, so the inputs one byte short (7 bytes of PNG, GIF89,
// RIFF1234WEB) give no type. In WebP the four bytes after RIFF are free, and the word WEBP must
// follow them.
TEST(AttachKind, ImageTypesComeFromTheBytes) {
    struct Case {
        std::string bytes;
        std::optional<std::string> type;
    } cases[] = {
        {png, "image/png"},
        {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"GIF89a", "image/gif"},
        {"GIF89", std::nullopt},
        {"RIFF1234WEBP", "image/webp"},
        {"RIFF1234WEB", std::nullopt},
        {"hello", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(claude_attach_kind::image_media_type(c.bytes), c.type);
    }
}

// The fence is one backtick longer than the longest run in the text, with a minimum of three, so a
// run of three inside gets a fence of four and cannot close the block early. Line breaks at the
// end and a leading byte order mark are dropped, while inner line breaks stay as they were. Names
// lose control characters and outer spaces, and one with nothing left becomes "file".
TEST(AttachKind, TextBlocksAreLabelledAndFencedPastTheirBackticks) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"a.md", "plain", "a.md:\n```\nplain\n```"},
        {"a.md", "x ``` y", "a.md:\n````\nx ``` y\n````"},
        {"a.md", "l1\r\nl2\r\n\r\n", "a.md:\n```\nl1\r\nl2\n```"},
        {"a.md",
         "\xEF\xBB\xBF"
         "bom",
         "a.md:\n```\nbom\n```"},
        {"  \x01\x7f ", "t", "file:\n```\nt\n```"},
        {" na\tme.txt ", "t", "name.txt:\n```\nt\n```"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto block = claude_attach_kind::text_block(c.name, c.bytes);
        ASSERT_TRUE(block);
        EXPECT_EQ((*block)["text"], c.text);
        EXPECT_EQ((*block)["type"], "text");
    }
    // Bytes that are not valid UTF-8 cannot become a text block; the error is the word reported
    // for the message.
    EXPECT_EQ(claude_attach_kind::text_block("a", "\xFF\xFE").error(), "attachment");
    std::string long_name(300, 'n');
    // The label is cut at 200 characters, so the colon after it sits at index 200.
    EXPECT_EQ((*claude_attach_kind::text_block(long_name, "t"))["text"].get<std::string>().find(':'), 200u);
}

// Two input bytes encode to three characters and one padding sign. The exact comparison works
// because nlohmann::json keeps object keys sorted, whatever order they were set in.
TEST(AttachKind, Base64SourcesArePaddedAndSorted) {
    EXPECT_EQ(claude_run_host_work::json_line(claude_attach_kind::base64_source("image", "image/png", "fo")),
              R"({"source":{"data":"Zm8=","media_type":"image/png","type":"base64"},"type":"image"})"
              "\n");
}

TEST(AttachUrls, AuthoritiesAndTheBackendRule) {
    // The host is lowercased and the scheme's default port dropped, so equal addresses compare
    // equal as strings. A port that is not the default stays, as in the next line.
    EXPECT_EQ(claude_attach::url_authority("https://Files.Example:443/a"), "files.example");
    EXPECT_EQ(claude_attach::url_authority("http://127.0.0.1:8080/a"), "127.0.0.1:8080");
    EXPECT_EQ(claude_attach::url_authority("http://[::1]:80/a"), "[::1]");
    EXPECT_EQ(claude_attach::url_authority("not a url"), std::nullopt);
    // This parses as an address but has no authority, so there is nothing to compare with the
    // backend.
    EXPECT_EQ(claude_attach::url_authority("mailto:a@b"), std::nullopt);

    // The backend is given as an authority, not a URL, and must match exactly, port included: 8443
    // is refused when the backend names no port. Plain http passes only for loopback hosts. User
    // info is refused even in front of the right host, and so are schemes other than http and
    // https.
    struct Case {
        const char* url;
        const char* backend;
        bool allowed;
    } cases[] = {
        {"https://m.example/f/1", "m.example", true},
        {"https://m.example:8443/f/1", "m.example", false},
        {"http://m.example/f/1", "m.example", false},
        {"http://localhost:5173/f/1", "localhost:5173", true},
        {"http://127.0.0.1:5173/f/1", "127.0.0.1:5173", true},
        {"http://[::1]:5173/f/1", "[::1]:5173", true},
        {"https://other.example/f/1", "m.example", false},
        {"https://user:pw@m.example/f/1", "m.example", false},
        {"https://user@m.example/f/1", "m.example", false},
        {"ftp://m.example/f/1", "m.example", false},
        {"file:///etc/passwd", "m.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(claude_attach::url_allowed(c.url, c.backend), c.allowed);
    }
    // The first argument counts the redirects taken so far, this one included: the fifth is still
    // followed and the sixth is not. A low count does not help a target off the backend, as the
    // last line shows.
    EXPECT_TRUE(claude_attach::redirect_allowed(5, "https://m.example/x", "m.example"));
    EXPECT_FALSE(claude_attach::redirect_allowed(6, "https://m.example/x", "m.example"));
    EXPECT_FALSE(claude_attach::redirect_allowed(1, "https://evil.example/x", "m.example"));
}

// Without files the content is a bare string instead of an array of blocks, and that holds for an
// empty text too.
TEST(AttachUserLine, AMessageWithoutFilesIsItsTextAsAString) {
    EXPECT_EQ(*claude_attach::attachment_blocks("hi \"you\"", {}),
              R"({"message":{"content":"hi \"you\"","role":"user"},"type":"user"})"
              "\n");
    EXPECT_EQ(content_of(*claude_attach::attachment_blocks("", {})), "");
}

// Serves the files from a loopback server that is registered as the backend, so its addresses pass
// the same check as real ones. Each route stands for one way a download can go.
class AttachFetch : public ::testing::Test {
protected:
    AttachFetch() {
        // Without this the address check would refuse every download. The server is already up
        // here, since members are constructed before the constructor body runs.
        claude_attach::keep_backend_origin(m_server.origin());
        // Claims JPEG but sends PNG bytes, so a test can tell which of the two decides.
        m_server.route("GET", "/f/png", [](const auto&) { return HttpResponse{200, "image/jpeg", png, {}}; });
        m_server.route("GET", "/f/notes", [](const auto&) { return HttpResponse{200, "text/plain", "a\nb\n", {}}; });
        m_server.route("GET", "/f/pdf", [](const auto&) { return HttpResponse{200, "application/pdf", "%PDF", {}}; });
        // One byte short of a GIF signature, behind a correct content type.
        m_server.route("GET", "/f/gif5", [](const auto&) { return HttpResponse{200, "image/gif", "GIF89", {}}; });
        // One byte more than the limit for text, to hit the boundary exactly.
        m_server.route("GET", "/f/big", [](const auto&) {
            return HttpResponse{200, "text/plain", std::string(claude_attach_kind::text_limit + 1, 'x'), {}};
        });
        m_server.route("GET", "/f/gone", [](const auto&) { return HttpResponse{404, "text/plain", "", {}}; });
        m_server.route("GET", "/f/away", [](const auto&) {
            return HttpResponse{302, "text/plain", "", {{"Location", "https://evil.example/f/notes"}}};
        });
        // A relative target, which has to be resolved against the address that was requested.
        m_server.route("GET", "/f/hop", [](const auto&) {
            return HttpResponse{302, "text/plain", "", {{"Location", "/f/notes"}}};
        });
        // chain0 to chain5 each redirect to the next and chain6 answers. Starting at chain0
        // therefore takes six redirects, and starting at chain1 takes five.
        for (int i = 0; i < 6; ++i)
            m_server.route("GET", "/f/chain" + std::to_string(i), [i](const auto&) {
                return HttpResponse{302, "text/plain", "", {{"Location", "/f/chain" + std::to_string(i + 1)}}};
            });
        m_server.route("GET", "/f/chain6", [](const auto&) { return HttpResponse{200, "text/plain", "end", {}}; });
    }
    // The kept origin outlives the fixture, so it is cleared to keep later tests from pointing at
    // a server that is gone.
    ~AttachFetch() override { claude_attach::keep_backend_origin(""); }

    std::string url(const std::string& path) const { return m_server.origin() + path; }

    HttpServer m_server;
};

TEST_F(AttachFetch, FilesBecomeBlocksAfterTheText) {
    auto line = claude_attach::attachment_blocks(
        "look", {attachment(url("/f/png"), "p.jpg", "image/jpeg"), attachment(url("/f/notes"), "n.txt", ""),
                 attachment(url("/f/pdf"), "d", "application/pdf")});
    ASSERT_TRUE(line) << line.error();
    nlohmann::json content = content_of(*line);
    // The text block comes first, then one block per file in the order given.
    ASSERT_EQ(content.size(), 4u);
    EXPECT_EQ(content[0], (nlohmann::json{{"text", "look"}, {"type", "text"}}));
    EXPECT_EQ(content[1]["source"]["media_type"], "image/png");  // the bytes decide, not the claim
    EXPECT_EQ(content[1]["source"]["data"], base64::encode(png));
    // The media type was left empty, so the name's extension made this a text file. The final line
    // break of the body is gone before the closing fence.
    EXPECT_EQ(content[2]["text"], "n.txt:\n```\na\nb\n```");
    EXPECT_EQ(content[3]["type"], "document");
    EXPECT_EQ(content[3]["source"]["media_type"], "application/pdf");

    // A blank text leaves the files alone in the array.
    content = content_of(*claude_attach::attachment_blocks(" \n", {attachment(url("/f/png"), "p.png", "")}));
    // Text made of spaces and line breaks alone gets no block of its own.
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0]["type"], "image");
}

// There is no partial message: one bad file gives an error word in place of the line, even when an
// earlier file was fine. The word tells a file of the wrong type or size from one that could not
// be fetched.
TEST_F(AttachFetch, TheFirstFileThatCannotBeUsedFailsTheMessage) {
    struct Case {
        const char* name;
        // The two size cases check different steps. The first declares one byte over the limit for
        // a tiny file, while the second declares 0 and is caught by the body itself.
        std::vector<claude_proto::AgentAttachment> files;
        const char* word;
    } cases[] = {
        {"another host", {attachment("https://evil.example/f/notes", "n.txt", "")}, "attachment"},
        {"unknown kind", {attachment(url("/f/notes"), "n.bin", "application/octet-stream")}, "attachment_type"},
        {"declared too big",
         {attachment(url("/f/notes"), "n.txt", "", claude_attach_kind::text_limit + 1)},
         "attachment_too_big"},
        {"sent too big", {attachment(url("/f/big"), "n.txt", "", 0)}, "attachment_too_big"},
        {"not found", {attachment(url("/f/gone"), "n.txt", "")}, "attachment"},
        {"a gif of five bytes", {attachment(url("/f/gif5"), "g.gif", "")}, "attachment_type"},
        {"a redirect off the backend", {attachment(url("/f/away"), "n.txt", "")}, "attachment"},
        {"six redirects", {attachment(url("/f/chain0"), "n.txt", "")}, "attachment"},
        {"the second of two",
         {attachment(url("/f/notes"), "n.txt", ""), attachment(url("/f/gone"), "m.txt", "")},
         "attachment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = claude_attach::attachment_blocks("t", c.files);
        ASSERT_FALSE(line);
        EXPECT_EQ(line.error(), c.word);
    }
}

TEST_F(AttachFetch, RedirectsOnTheBackendAreFollowedUpToFive) {
    auto hop = claude_attach::attachment_blocks("", {attachment(url("/f/hop"), "n.txt", "")});
    ASSERT_TRUE(hop) << hop.error();
    // With an empty text the file's block is the first in the array. Its label is the attachment's
    // name, not the last part of the redirected address.
    EXPECT_EQ(content_of(*hop)[0]["text"], "n.txt:\n```\na\nb\n```");
    auto five = claude_attach::attachment_blocks("", {attachment(url("/f/chain1"), "n.txt", "")});
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(content_of(*five)[0]["text"], "n.txt:\n```\nend\n```");
}

TEST_F(AttachFetch, NothingIsFetchedWithoutABackend) {
    // Replaces the origin the fixture registered; an empty one matches no address.
    claude_attach::keep_backend_origin("");
    auto line = claude_attach::attachment_blocks("t", {attachment(url("/f/notes"), "n.txt", "")});
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), "attachment");
    // The refusal must come before any connection, so the server has seen no request at all.
    EXPECT_TRUE(m_server.requests().empty());
}

}  // namespace

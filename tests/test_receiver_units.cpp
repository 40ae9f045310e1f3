// SPDX-License-Identifier: MIT
// The receiver program's own pieces: the DMAP decoder, output path templates, soft volume and
// JSON quoting.
#include "dmap.h"
#include "host.h"
#include "output.h"
#include "setup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace raop_receiver;

namespace
{

using Bytes = std::vector<uint8_t>;

// Builds one DMAP item: the four tag characters, the payload length as a 32-bit big-endian number,
// then the payload. item("minm", text("Title")) gives 13 bytes, with 00 00 00 05 as the length.
// The tag needs at least four characters, as tag[0] to tag[3] are read without a check. Containers
// are made by passing items, joined by cat(), as the payload.
Bytes item(const char *tag, const Bytes &payload)
{
    auto n = static_cast<uint32_t>(payload.size());
    Bytes out{uint8_t(tag[0]),  uint8_t(tag[1]),  uint8_t(tag[2]), uint8_t(tag[3]),
              uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A null title, artist or album means that the decoder must leave the field unset, while "" means
// that the item was present with an empty value. `complete` is the expected return value, apart
// from which fields were found.
struct DmapCase {
    const char *name;
    Bytes input;
    bool complete;
    const char *title;
    const char *artist;
    const char *album;
};

class DmapDecode : public ::testing::TestWithParam<DmapCase>
{
};

TEST_P(DmapDecode, FindsTheTrackFields)
{
    const DmapCase &c = GetParam();
    TrackInfo info;
    // The fields are checked even when decoding returns false, because what was read before the
    // damage has to be kept.
    EXPECT_EQ(dmap_decode_track(c.input.data(), c.input.size(), info), c.complete);
    // The flag is compared as well as the text: an absent title and an empty one both leave an
    // empty string, and only has_title tells them apart.
    EXPECT_EQ(info.has_title, c.title != nullptr);
    EXPECT_EQ(info.has_artist, c.artist != nullptr);
    EXPECT_EQ(info.has_album, c.album != nullptr);
    EXPECT_EQ(info.title, c.title ? c.title : "");
    EXPECT_EQ(info.artist, c.artist ? c.artist : "");
    EXPECT_EQ(info.album, c.album ? c.album : "");
}

// 58 bytes in all: the 8-byte mlit header and 50 bytes of items. LengthBeyondInput drops the last
// 3 bytes, which cuts into the header of astn, so the lengths of both mlit and astn reach past the
// input while the three text items before them are still whole.
const Bytes full_track = item("mlit", cat({item("asal", text("Album")), item("asar", text("Artist")),
                                           item("minm", text("Title")), item("astn", {0, 3})}));

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DmapDecode,
    ::testing::Values(
        DmapCase{"ItemsInAListingContainer", full_track, true, "Title", "Artist", "Album"},
        DmapCase{"ItemsAtTopLevel", cat({item("minm", text("T")), item("asar", text("A"))}), true, "T", "A",
                 nullptr},
        DmapCase{"NestedContainers", item("mlcl", item("mlit", item("minm", text("Deep")))), true, "Deep",
                 nullptr, nullptr},
        DmapCase{"UnknownTagsAreSkipped",
                 cat({item("zzzz", text("xxxxxxxx")), item("asal", text("Al")), item("mper", Bytes(8, 1))}),
                 true, nullptr, nullptr, "Al"},
        DmapCase{"UnknownTagThatLooksLikeItemsIsNotEntered", item("abcd", item("minm", text("hidden"))), true,
                 nullptr, nullptr, nullptr},
        DmapCase{"EmptyValues", cat({item("minm", {}), item("asar", {})}), true, "", "", nullptr},
        DmapCase{"EmptyInput", {}, true, nullptr, nullptr, nullptr},
        DmapCase{"TruncatedHeader", Bytes{'m', 'i', 'n'}, false, nullptr, nullptr, nullptr},
        DmapCase{"LengthBeyondInput", Bytes(full_track.begin(), full_track.end() - 3), false, "Title",
                 "Artist", "Album"},
        DmapCase{"ContainerLengthBeyondInput", Bytes{'m', 'l', 'i', 't', 0xff, 0xff, 0xff, 0xff, 'm'}, false,
                 nullptr, nullptr, nullptr}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// Each pass wraps the item in another 8-byte header, so 100 containers surround the title in 809
// bytes of well-formed input. The decoder has to give up at some depth and return false, with the
// title never reached.
TEST(DmapDecode, DeepNestingStopsWithoutRecursingForever)
{
    Bytes nested = item("minm", text("x"));
    for (int i = 0; i < 100; i++)
        nested = item("mlit", nested);
    TrackInfo info;
    EXPECT_FALSE(dmap_decode_track(nested.data(), nested.size(), info));
    EXPECT_FALSE(info.has_title);
}

TEST(OutputPath, PlaceholdersExpand)
{
    const long long t = 0; // 1970-01-01 00:00:00 UTC
    // The expected text for %t holds in UTC only, so the zone is set first, and tzset() makes the
    // C library take it up. The setting stays for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(expand_path("out-%n.wav", 3, t), "out-3.wav");
    EXPECT_EQ(expand_path("%t.wav", 1, t), "19700101-000000.wav");
    EXPECT_EQ(expand_path("100%%-%n", 2, t), "100%-2");
    // An unknown placeholder and a percent sign at the very end are both copied unchanged.
    EXPECT_EQ(expand_path("a%xb%", 1, t), "a%xb%");
    EXPECT_TRUE(has_placeholder("x-%n.wav"));
    EXPECT_TRUE(has_placeholder("%t"));
    EXPECT_FALSE(has_placeholder("plain.wav"));
    // "%%" is taken as a pair, so the n after it is plain text and not a placeholder.
    EXPECT_FALSE(has_placeholder("literal-%%n.wav"));
}

TEST(OutputChoiceParse, AcceptsTheThreeForms)
{
    std::string error;
    auto wav = parse_output("wav:/tmp/x.wav", error);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->kind, OutputChoice::Kind::wav);
    EXPECT_EQ(wav->target, "/tmp/x.wav");
    auto pcm = parse_output("pcm:-", error);
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->kind, OutputChoice::Kind::pcm);
    for (const char *bad : {"wav:", "pcm:file", "mp3:x", "", "alsa:"}) {
        EXPECT_FALSE(parse_output(bad, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

TEST(SoftVolume, GainCurve)
{
    EXPECT_EQ(volume_gain_q15(0.0f), 32768);
    EXPECT_EQ(volume_gain_q15(-144.0f), 0);
    EXPECT_EQ(volume_gain_q15(-200.0f), 0);
    EXPECT_EQ(volume_gain_q15(-6.0206f), 16384);
    EXPECT_EQ(volume_gain_q15(-20.0f), 3277);
    EXPECT_GT(volume_gain_q15(-30.0f), volume_gain_q15(-31.0f));
}

TEST(SoftVolume, ScalesWithRoundingAndKeepsFullScaleInRange)
{
    const int16_t in[] = {32767, -32768, 1000, -1000, 1, -1, 0};
    int16_t out[7];
    apply_gain(in, out, 7, 16384);
    // Halves round upwards: 32767 gives 16383.5 and becomes 16384, 1 gives 0.5 and becomes 1, but
    // -1 gives -0.5 and becomes 0.
    const int16_t half[] = {16384, -16384, 500, -500, 1, 0, 0};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(out[i], half[i]) << i;
    // Unity gain is 32768, one more than an int16_t can hold, and it must return every sample
    // unchanged, both extremes included.
    apply_gain(in, out, 7, 32768);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(out[i], in[i]) << i;
}

TEST(JsonQuote, EscapesQuotesBackslashesAndControls)
{
    EXPECT_EQ(json_quote("plain"), "\"plain\"");
    EXPECT_EQ(json_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(json_quote(std::string("\n\x01", 2)), "\"\\u000a\\u0001\"");
    EXPECT_EQ(json_quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(TerminalText, ReplacesEveryControlCharacterAndKeepsTheRest)
{
    // A control character encoded in two bytes becomes one question mark, but invalid UTF-8 gives
    // one for each byte: the last row has 2 + 3 + 4 + 1 bytes and so ten marks. The byte 9b is
    // kept where it ends a valid three-byte character. Some literals are split so that the digits
    // after \x9b are not read as part of the escape.
    const struct {
        std::string in, out;
    } cases[] = {
        {"Plain title - 1", "Plain title - 1"},
        {"", ""},
        {"\x1b[2J\x1b]0;x\x07", "?[2J?]0;x?"},         // ESC, BEL
        {std::string("a\0b\r\n\t\x7f", 7), "a?b????"}, // NUL, CR, LF, TAB, DEL
        {"\xc2\x9b"
         "31m \xc2\x80\xc2\x9f",
         "?31m ??"}, // C1 controls in UTF-8 (CSI, PAD, APC)
        {"caf\xc3\xa9 \xc2\xa0\xc2\xa9 \xe2\x80\x9b",
         "caf\xc3\xa9 \xc2\xa0\xc2\xa9 \xe2\x80\x9b"}, // printable UTF-8
        {"end\xc2", "end?"},                           // a lone lead byte at the end
        {"\x9b"
         "31m\x9b",
         "?31m?"}, // raw 8-bit CSI, which some terminals obey
        {"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xff", "??????????"}, // overlong, surrogate, past U+10FFFF
    };
    // PrintToString escapes the input, so a failure message doesn't send raw control characters to
    // the terminal.
    for (const auto &c : cases)
        EXPECT_EQ(terminal_text(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(HardwareAddress, ParsesCommonForms)
{
    const HwAddr want{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    for (const char *s : {"00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E", "001a2b3c4d5e"}) {
        auto a = parse_hwaddr(s);
        ASSERT_TRUE(a) << s;
        EXPECT_EQ(*a, want);
    }
    // Five bytes, seven bytes, a non-hexadecimal digit and empty text must all be refused.
    for (const char *s : {"00:1a:2b:3c:4d", "00:1a:2b:3c:4d:5e:6f", "zz:1a:2b:3c:4d:5e", ""}) {
        EXPECT_FALSE(parse_hwaddr(s)) << s;
    }
    EXPECT_EQ(format_hwaddr(want), "00:1a:2b:3c:4d:5e");
}

} // namespace

namespace
{

// Reads a file below the source directory, which the build passes in as RAOP_SOURCE_DIR. A file
// that can't be opened gives an empty string, so callers must check for that.
std::string source_text(const std::string &relative)
{
    std::ifstream in(std::string(RAOP_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// The outputs table is the one list of output kinds: --output parses each form it names, the usage
// lists them, and both manuals describe each.
TEST(OutputKinds, EachRowParsesAndIsInTheUsageAndTheManuals)
{
    const std::string manual = source_text("docs/raop-receiver.md");
    // The manual page without roff's font changes, its hyphens plain.
    std::string man_page;
    const std::string roff = source_text("docs/man/raop-receiver.1");
    for (size_t i = 0; i < roff.size(); i++) {
        // A font change such as \fB is three characters: two are skipped here and the third by the
        // loop's own increment. "\fBwav:\fR" thus becomes "wav:".
        if (roff.compare(i, 2, "\\f") == 0 && i + 2 < roff.size()) {
            i += 2;
        } else if (roff.compare(i, 2, "\\-") == 0) {
            man_page += '-';
            i++;
        } else {
            man_page += roff[i];
        }
    }
    ASSERT_FALSE(manual.empty());
    ASSERT_FALSE(man_page.empty());
    // The 29 is the column where the forms start, and the search for each form below expects
    // exactly that many spaces before it.
    const std::string usage = output_usage(29, 43);
    // A form as written on the command line: "alsa[:DEV]" is "alsa" or "alsa:DEV".
    const struct {
        const char *text;
        OutputChoice::Kind kind;
        const char *target;
    } examples[] = {
        {"wav:/tmp/x-%n.wav", OutputChoice::Kind::wav, "/tmp/x-%n.wav"},
        {"pcm:-", OutputChoice::Kind::pcm, "-"},
        {"alsa", OutputChoice::Kind::alsa, "default"},
        {"alsa:hw:1,0", OutputChoice::Kind::alsa, "hw:1,0"},
    };
    size_t rows = 0;
    for (const OutputKind &kind : output_kinds()) {
        SCOPED_TRACE(kind.form);
        rows++;
        EXPECT_NE(usage.find(std::string(29, ' ') + kind.form + " "), std::string::npos) << usage;
        // Only the first line of the help is looked for. Without a newline, strcspn gives the full
        // length and the whole text is used.
        const std::string first_line(kind.help, std::strcspn(kind.help, "\n"));
        EXPECT_NE(usage.find(first_line), std::string::npos);
        std::string form = kind.form;
        // "alsa[:DEV]" is cut to "alsa". A form without a bracket stays whole, since find() then
        // returns npos.
        form = form.substr(0, form.find('['));
        // Only the opening backquote is part of the search, so the manual may go on with an
        // argument after the form.
        EXPECT_NE(manual.find("`" + form), std::string::npos) << "docs/raop-receiver.md";
        EXPECT_NE(man_page.find(form), std::string::npos) << "docs/man/raop-receiver.1";
        // Stays false if no example has this row's kind, so a new kind can't be added to the table
        // without an example here.
        bool parsed = false;
        for (const auto &e : examples) {
            if (e.kind != kind.kind) continue;
            std::string error;
            auto choice = parse_output(e.text, error);
            ASSERT_TRUE(choice) << e.text << ": " << error;
            EXPECT_EQ(choice->kind, e.kind);
            EXPECT_EQ(choice->target, e.target);
            EXPECT_FALSE(kind.describe(choice->target).empty());
            parsed = true;
        }
        EXPECT_TRUE(parsed) << "no example of this kind";
    }
    // Guards against an empty or shortened table, with which the loop would pass without checking
    // enough. It has to change along with the table.
    EXPECT_EQ(rows, 3u);
    std::string error;
    EXPECT_FALSE(parse_output("mp3:x", error));
    // The message for an unknown kind must name every form that is accepted.
    for (const OutputKind &kind : output_kinds())
        EXPECT_NE(error.find(kind.form), std::string::npos) << error;
}

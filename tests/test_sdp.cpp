// SPDX-License-Identifier: MIT
#include "sdp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{

// Feeds SDP text and single SDP values to the parsing functions and compares what comes back with
// literal expectations. The first tests build an object from text, read it through getters that
// give a string or null, and let sdp_ptr release it through sdp_destroy. The later ones hand one
// fmtp or rtpmap value to a function that fills a struct and returns 0 or -1, with the struct
// filled beforehand so that a refusal can be seen to leave it alone. Most cases are table rows,
// each run as a test under its own name.
struct sdp_deleter {
    void operator()(sdp_t *sdp) const { sdp_destroy(sdp); }
};
using sdp_ptr = std::unique_ptr<sdp_t, sdp_deleter>;

// Passes the string's size, not a terminator, so a NUL byte inside the text reaches sdp_init with
// what follows it. A null result is recorded as a failure but still returned, because gtest's
// ASSERT macros do a plain return and cannot be used in a function that returns a value.
sdp_ptr parse(const std::string &text)
{
    sdp_ptr sdp(sdp_init(text.data(), static_cast<int>(text.size())));
    EXPECT_NE(sdp, nullptr);
    return sdp;
}

// A description as a sender writes it for an encrypted ALAC stream.
const char announce_body[] = "v=0\r\n"
                             "o=iTunes 3413821438 0 IN IP4 fe80::217:f2ff:fe0f:e0f6\r\n"
                             "s=iTunes\r\n"
                             "c=IN IP4 fe80::5a55:caff:fe1a:e187\r\n"
                             "t=0 0\r\n"
                             "m=audio 0 RTP/AVP 96\r\n"
                             "a=rtpmap:96 AppleLossless\r\n"
                             "a=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n"
                             "a=rsaaeskey:5QWCpthVTBUVV6HFiXPxjSyzh1A4thJQ5g6e836huPIY8urZ9Gy\r\n"
                             "a=aesiv:zcZmAZtqh7uGcEwPXk0QeA\r\n"
                             "a=min-latency:11025\r\n";

// What each getter should give for one description; a null member means the getter must return
// null. The members are filled by position, so their order has to match the initialiser of
// announce_values.
struct expected_values {
    const char *version, *origin, *session, *connection, *time, *media, *rtpmap, *fmtp, *rsaaeskey, *aesiv,
        *min_latency;
};

void expect_values(sdp_t *sdp, const expected_values &want)
{
    // The checks sit in a lambda so that a failed ASSERT_NE leaves only this one comparison: a
    // missing value is reported with the text that was expected, and the getters after it are
    // still checked.
    auto same = [](const char *got, const char *expected) {
        if (!expected) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr) << expected;
            EXPECT_STREQ(got, expected);
        }
    };
    same(sdp_get_version(sdp), want.version);
    same(sdp_get_origin(sdp), want.origin);
    same(sdp_get_session(sdp), want.session);
    same(sdp_get_connection(sdp), want.connection);
    same(sdp_get_time(sdp), want.time);
    same(sdp_get_media(sdp), want.media);
    same(sdp_get_rtpmap(sdp), want.rtpmap);
    same(sdp_get_fmtp(sdp), want.fmtp);
    same(sdp_get_rsaaeskey(sdp), want.rsaaeskey);
    same(sdp_get_aesiv(sdp), want.aesiv);
    same(sdp_get_min_latency(sdp), want.min_latency);
}

// A value starts after the type letter and equals sign, or after the attribute's colon, and
// excludes the line ending. The payload type therefore stays in front: "a=fmtp:96 352 ..." gives
// "96 352 ...".
const expected_values announce_values = {
    "0",
    "iTunes 3413821438 0 IN IP4 fe80::217:f2ff:fe0f:e0f6",
    "iTunes",
    "IN IP4 fe80::5a55:caff:fe1a:e187",
    "0 0",
    "audio 0 RTP/AVP 96",
    "96 AppleLossless",
    "96 352 0 16 40 10 14 2 255 0 0 44100",
    "5QWCpthVTBUVV6HFiXPxjSyzh1A4thJQ5g6e836huPIY8urZ9Gy",
    "zcZmAZtqh7uGcEwPXk0QeA",
    "11025",
};

TEST(Sdp, ReadsEveryValueOfAnAnnounceBody)
{
    // The array is converted to a temporary string that is gone once parse returns, so the getters
    // below also depend on the object holding its own copy of the text.
    auto sdp = parse(announce_body);
    expect_values(sdp.get(), announce_values);
}

TEST(Sdp, LineFeedsAloneGiveTheSameValuesAsCarriageReturnLineFeed)
{
    std::string text = announce_body;
    // Each turn removes the first carriage return left, until find reports none, so every "\r\n"
    // becomes "\n" and the expected values stay the same.
    for (size_t at; (at = text.find('\r')) != std::string::npos;)
        text.erase(at, 1);
    auto sdp = parse(text);
    expect_values(sdp.get(), announce_values);
}

TEST(Sdp, TextNeedNotBeTerminatedAndIsLeftToTheCaller)
{
    // The four X's are what the "- 4" below leaves out: the counted text ends with the line feed
    // after "96", so the media line is complete and counts as read.
    std::string text = "c=IN IP4 10.0.0.2\nm=audio 0 RTP/AVP 96\nXXXX";
    // The count stops before the junk, so the copy must end where the count says.
    sdp_ptr sdp(sdp_init(text.data(), static_cast<int>(text.size()) - 4));
    ASSERT_NE(sdp, nullptr);
    EXPECT_STREQ(sdp_get_media(sdp.get()), "audio 0 RTP/AVP 96");
    text.assign(text.size(), 'Z'); // the values live in the object's own copy
    EXPECT_STREQ(sdp_get_connection(sdp.get()), "IN IP4 10.0.0.2");
}

// One description and the single value to look up in it. The text is a std::string, not a char
// pointer, so that a row can carry a NUL byte in its middle.
struct sdp_case {
    const char *name;
    std::string text;
    const char *(*getter)(sdp_t *);
    const char *expected; // null: the value is absent
};

class SdpCase : public testing::TestWithParam<sdp_case>
{
};

TEST_P(SdpCase, GivesTheExpectedValue)
{
    const auto &c = GetParam();
    auto sdp = parse(c.text);
    const char *got = c.getter(sdp.get());
    if (!c.expected) {
        // The streamed text is evaluated only when the check fails, which is when got is not null,
        // so a null pointer is never printed here.
        EXPECT_EQ(got, nullptr) << got;
    } else {
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.expected);
    }
}

using namespace std::string_literals;

// The rows fix these line rules: a line counts only if a line feed ends it, a NUL byte ends the
// text, and a later line replaces an earlier one of the same kind. One carriage return before the
// line feed is dropped, so "s=a\r\r\n" gives "a\r". An empty value is an empty string, which
// differs from the null of an absent one. The rows with a NUL join string objects, since a
// conversion from a plain literal would stop at that byte.
INSTANTIATE_TEST_SUITE_P(
    Lines, SdpCase,
    testing::Values(
        sdp_case{"LastLineWithoutLineFeedIsNotRead", "a=fmtp:96 352\r\na=aesiv:abcd", sdp_get_aesiv, nullptr},
        sdp_case{"LinesBeforeAnUnendedLastLineAreRead", "a=fmtp:96 352\r\na=aesiv:abcd", sdp_get_fmtp,
                 "96 352"},
        sdp_case{"NulByteEndsTheText", "c=IN IP4 1.2.3.4\n"s + '\0' + "a=fmtp:96 352\n"s, sdp_get_fmtp,
                 nullptr},
        sdp_case{"LinesBeforeANulByteAreRead", "c=IN IP4 1.2.3.4\n"s + '\0' + "a=fmtp:x\n"s,
                 sdp_get_connection, "IN IP4 1.2.3.4"},
        sdp_case{"TheLastOfTwoLinesCounts", "c=IN IP4 1.1.1.1\nc=IN IP4 2.2.2.2\n", sdp_get_connection,
                 "IN IP4 2.2.2.2"},
        sdp_case{"AttributeWithoutColonIsIgnored", "a=fmtp 96 352\n", sdp_get_fmtp, nullptr},
        sdp_case{"AttributeNameInCapitalsIsNotRecognised", "a=FMTP:96 352\n", sdp_get_fmtp, nullptr},
        sdp_case{"UnknownAttributeIsIgnored", "a=fmtpx:96 352\na=rtpmap:96 L16\n", sdp_get_fmtp, nullptr},
        sdp_case{"ValueKeepsLaterColons", "a=rsaaeskey:ab:cd\n", sdp_get_rsaaeskey, "ab:cd"},
        sdp_case{"AttributeWithEmptyValue", "a=aesiv:\n", sdp_get_aesiv, ""},
        sdp_case{"TypeAndEqualsAloneGiveAnEmptyValue", "c=\n", sdp_get_connection, ""},
        sdp_case{"BlanksAreKept", "s=  name \t \r\n", sdp_get_session, "  name \t "},
        sdp_case{"OnlyTheFinalCarriageReturnIsDropped", "s=a\r\r\n", sdp_get_session, "a\r"},
        sdp_case{"CapitalTypeLetterIsIgnored", "C=IN IP4 1.2.3.4\n", sdp_get_connection, nullptr},
        sdp_case{"SecondCharacterMustBeEquals", "c:IN IP4 1.2.3.4\n", sdp_get_connection, nullptr},
        sdp_case{"OneCharacterLineIsIgnored", "c\nv=0\n", sdp_get_version, "0"},
        sdp_case{"EmptyLinesAreSkipped", "\n\r\n\nv=0\n", sdp_get_version, "0"},
        sdp_case{"EmptyTextHasNoValues", "", sdp_get_version, nullptr},
        sdp_case{"MinLatencyIsRecognised", "a=min-latency:4410\n", sdp_get_min_latency, "4410"}),
    [](const testing::TestParamInfo<sdp_case> &param_info) { return std::string(param_info.param.name); });

// One fmtp value and its outcome. With read false, expected is not looked at, which is why those
// rows leave it as {}.
struct format_case {
    const char *name;
    const char *fmtp;
    bool read;
    sdp_alac_format_t expected; // frame length, bit depth, channels, sample rate
};

class AlacFormat : public testing::TestWithParam<format_case>
{
};

TEST_P(AlacFormat, ReadsTwelveNumbersOrNothing)
{
    const auto &c = GetParam();
    // The sevens are markers that differ from every expected number in the table, so a field that
    // was not written, or was written on a refusal, shows up.
    sdp_alac_format_t format = {7, 7, 7, 7};
    ASSERT_EQ(sdp_parse_alac_format(c.fmtp, &format), c.read ? 0 : -1);
    // A refused value must leave all four fields as they were. For "ElevenItems" the parser meets
    // a good 352 before it runs out of items, and storing it early would fail here.
    const sdp_alac_format_t expected = c.read ? c.expected : sdp_alac_format_t{7, 7, 7, 7};
    EXPECT_EQ(format.frame_length, expected.frame_length);
    EXPECT_EQ(format.bit_depth, expected.bit_depth);
    EXPECT_EQ(format.channels, expected.channels);
    EXPECT_EQ(format.sample_rate, expected.sample_rate);
}

// Counting from one, the frame length is item 2, the bit depth item 4, the channels item 8 and the
// sample rate item 12. In the wide row 272 is 256 + 16 and 258 is 256 + 2, so a cut to one byte
// would look like the usual stereo format. The largest value accepted is 4294967295, and one more
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Fmtp, AlacFormat,
    testing::Values(
        format_case{"UsualStereo", "96 352 0 16 40 10 14 2 255 0 0 44100", true, {352, 16, 2, 44100}},
        // Values that a narrowing to one byte would turn into 16 and 2.
        format_case{
            "WideValuesStayWide", "96 352 0 272 40 10 14 258 255 0 0 44100", true, {352, 272, 258, 44100}},
        format_case{
            "LargestValue", "96 352 0 16 40 10 14 2 255 0 0 4294967295", true, {352, 16, 2, 4294967295u}},
        format_case{
            "BlanksAroundAndBetween", " 96\t352 0 16 40 10 14 2 255 0 0  48000 ", true, {352, 16, 2, 48000}},
        format_case{"ValueBeyond32Bits", "96 352 0 16 40 10 14 2 255 0 0 4294967296", false, {}},
        format_case{"ElevenItems", "96 352 0 16 40 10 14 2 255 0 0", false, {}},
        format_case{"ThirteenItems", "96 352 0 16 40 10 14 2 255 0 0 44100 1", false, {}},
        format_case{"NegativeItem", "96 352 0 -16 40 10 14 2 255 0 0 44100", false, {}},
        format_case{"SignedItem", "96 352 0 +16 40 10 14 2 255 0 0 44100", false, {}},
        format_case{"LettersAfterDigits", "96 352 0 16bit 40 10 14 2 255 0 0 44100", false, {}},
        format_case{"Empty", "", false, {}}),
    [](const testing::TestParamInfo<format_case> &param_info) { return std::string(param_info.param.name); });

// One rtpmap value and its outcome. Rows with read false hold zeros and a null encoding as fillers
// that the test does not compare.
struct rtpmap_case {
    const char *name;
    const char *rtpmap;
    bool read;
    unsigned long payload_type;
    const char *encoding;
    unsigned long rate, channels;
};

class Rtpmap : public testing::TestWithParam<rtpmap_case>
{
};

TEST_P(Rtpmap, ReadsTypeNameRateAndChannelsOrNothing)
{
    const auto &c = GetParam();
    sdp_rtpmap_t rtpmap = {7, "unchanged", 7, 7};
    ASSERT_EQ(sdp_parse_rtpmap(c.rtpmap, &rtpmap), c.read ? 0 : -1);
    // A refusal must leave the struct as it was filled above. The return keeps the filler fields
    // of such a row, among them the null encoding, out of the comparisons below.
    if (!c.read) {
        EXPECT_EQ(rtpmap.payload_type, 7u);
        EXPECT_STREQ(rtpmap.encoding, "unchanged");
        EXPECT_EQ(rtpmap.rate, 7u);
        EXPECT_EQ(rtpmap.channels, 7u);
        return;
    }
    EXPECT_EQ(rtpmap.payload_type, c.payload_type);
    EXPECT_STREQ(rtpmap.encoding, c.encoding);
    EXPECT_EQ(rtpmap.rate, c.rate);
    EXPECT_EQ(rtpmap.channels, c.channels);
}

// The table rows keep only the c_str() pointers of these strings, so the strings must live as long
// as the tests run and must not be changed. Objects in one source file are initialised in order of
// definition, so longest_name has to stay ahead of the two built from it.
const std::string longest_name(SDP_RTPMAP_MAX_ENCODING, 'x');
const std::string longest_rtpmap = "96 " + longest_name + "/44100/2";
// The added x makes the name SDP_RTPMAP_MAX_ENCODING + 1 characters long, the shortest one that
// must be refused.
const std::string too_long_rtpmap = "96 " + longest_name + "x/44100/2";

// Missing parameters get defaults: "96 AppleLossless" gives rate 0 and one channel, "97 L16/48000"
// gives one channel. A written zero is refused for both, so a rate of 0 in the result can only
// mean that none was given. A slash must be followed by a number, and the limits are tested on
// both sides: 127 and 128 for the payload type, 4294967295 and 4294967296 for the rate.
INSTANTIATE_TEST_SUITE_P(
    Rtpmap, Rtpmap,
    testing::Values(
        rtpmap_case{"Pcm", "96 L16/44100/2", true, 96, "L16", 44100, 2},
        rtpmap_case{"AppleLosslessHasNoRate", "96 AppleLossless", true, 96, "AppleLossless", 0, 1},
        rtpmap_case{"Aac", "96 mpeg4-generic/44100/2", true, 96, "mpeg4-generic", 44100, 2},
        rtpmap_case{"ChannelsDefaultToOne", "97 L16/48000", true, 97, "L16", 48000, 1},
        rtpmap_case{"BlanksAroundAndBetween", " \t96 \t L16/44100/2 \t", true, 96, "L16", 44100, 2},
        rtpmap_case{"CaseIsKept", "96 l16/44100/2", true, 96, "l16", 44100, 2},
        rtpmap_case{"PayloadTypeZero", "0 PCMU/8000", true, 0, "PCMU", 8000, 1},
        rtpmap_case{"LargestPayloadType", "127 L16/44100/2", true, 127, "L16", 44100, 2},
        rtpmap_case{"LargestRate", "96 L16/4294967295/2", true, 96, "L16", 4294967295u, 2},
        rtpmap_case{"LongestName", longest_rtpmap.c_str(), true, 96, longest_name.c_str(), 44100, 2},
        rtpmap_case{"NameTooLong", too_long_rtpmap.c_str(), false, 0, nullptr, 0, 0},
        rtpmap_case{"PayloadTypeBeyond127", "128 L16/44100/2", false, 0, nullptr, 0, 0},
        rtpmap_case{"RateBeyond32Bits", "96 L16/4294967296/2", false, 0, nullptr, 0, 0},
        rtpmap_case{"RateZero", "96 L16/0/2", false, 0, nullptr, 0, 0},
        rtpmap_case{"ChannelsZero", "96 L16/44100/0", false, 0, nullptr, 0, 0},
        rtpmap_case{"EmptyRate", "96 L16//2", false, 0, nullptr, 0, 0},
        rtpmap_case{"SlashWithoutRate", "96 L16/", false, 0, nullptr, 0, 0},
        rtpmap_case{"SlashWithoutChannels", "96 L16/44100/", false, 0, nullptr, 0, 0},
        rtpmap_case{"ThirdParameter", "96 L16/44100/2/1", false, 0, nullptr, 0, 0},
        rtpmap_case{"SignedRate", "96 L16/+44100/2", false, 0, nullptr, 0, 0},
        rtpmap_case{"LettersAfterRate", "96 L16/44100Hz/2", false, 0, nullptr, 0, 0},
        rtpmap_case{"BlankInsideParameters", "96 L16/44100 /2", false, 0, nullptr, 0, 0},
        rtpmap_case{"NoName", "96 /44100/2", false, 0, nullptr, 0, 0},
        rtpmap_case{"NoBlankAfterType", "96L16/44100/2", false, 0, nullptr, 0, 0},
        rtpmap_case{"NoPayloadType", "L16/44100/2", false, 0, nullptr, 0, 0},
        rtpmap_case{"TypeAlone", "96", false, 0, nullptr, 0, 0},
        rtpmap_case{"TwoNames", "96 L16 AppleLossless", false, 0, nullptr, 0, 0},
        rtpmap_case{"Empty", "", false, 0, nullptr, 0, 0}),
    [](const testing::TestParamInfo<rtpmap_case> &param_info) { return std::string(param_info.param.name); });

TEST(SdpDeathTest, NullObjectIsAContractViolation)
{
    // The call runs in a child process, which has to die with a matching message on its error
    // output while the test program goes on. The pattern takes any line number, so edits that move
    // the assertion do not break the test.
    EXPECT_DEATH(sdp_get_fmtp(nullptr), "sdp:[0-9]+: assertion failed: sdp");
}

} // namespace

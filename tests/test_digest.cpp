// SPDX-License-Identifier: MIT
#include "digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/counting_memcmp.h"

namespace
{

// MD5 in hex, computed here independently of the module.
std::string md5_hex(const std::string &text)
{
    // The buffer has room for the largest digest OpenSSL makes; EVP_Digest sets `length` to the
    // bytes really written, 16 for MD5, so the loop below yields 32 digits.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), md, &length, EVP_md5(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; i++) {
        // The high nibble goes first: 0xd4 becomes "d4".
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

// Builds the digest in the older form, MD5(MD5(user:realm:password):nonce:MD5(method:uri)), with
// no qop, nonce count or cnonce in it. It relies on md5_hex alone, so the tests have a reference
// that does not share code with the module.
std::string expected_response(const std::string &user, const std::string &realm, const std::string &password,
                              const std::string &nonce, const std::string &method, const std::string &uri)
{
    return md5_hex(md5_hex(user + ":" + realm + ":" + password) + ":" + nonce + ":" +
                   md5_hex(method + ":" + uri));
}

// Upper-case A to F fails here, and an empty string passes, so a caller that cares about the
// length has to check it separately.
bool is_lower_hex(const std::string &text)
{
    // The cast matters because std::isdigit is undefined for a negative char other than EOF.
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
    return true;
}

TEST(Digest, Md5ToHexWritesLowerCaseHighNibbleFirst)
{
    // The values cover leading zeros (0x00, 0x01) and both sides of the sign bit (0x7f, 0x80,
    // 0xff), where a signed char or a dropped zero would show in the text.
    const unsigned char bytes[16] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff,
                                     0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x9a};
    // One byte more than the 32 digits, so that the last one can show whether anything was written
    // after them.
    char hex[33];
    std::memset(hex, 'X', sizeof hex);
    digest_md5_to_hex(bytes, hex);
    // The length is given explicitly because the buffer holds no NUL to stop at.
    EXPECT_EQ(std::string(hex, 32), "00017f80abcdefff102030405060709a");
    EXPECT_EQ(hex[32], 'X'); // no terminator written
}

TEST(Digest, NoncesAreFreshLowerCaseHexOf32Digits)
{
    // Equal nonces collapse into one entry, so the final size is 64 only if no two of them
    // matched.
    std::set<std::string> seen;
    for (int i = 0; i < 64; i++) {
        char nonce[33];
        // With the buffer filled beforehand, a NUL at index 32 must have come from the call.
        std::memset(nonce, 'X', sizeof nonce);
        digest_generate_nonce(nonce, sizeof nonce);
        ASSERT_EQ(nonce[32], '\0');
        std::string text(nonce);
        // A length of 32 also rules out a NUL earlier in the buffer.
        ASSERT_EQ(text.size(), 32u);
        EXPECT_TRUE(is_lower_hex(text)) << text;
        seen.insert(text);
    }
    // Made back to back, well within one millisecond: a nonce from the clock would repeat.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Digest, ShortNonceBufferGetsThePrefixAndANul)
{
    // The size counts the terminator: 1 leaves room for the NUL alone, 2 for one digit, 32 for 31
    // digits. The array has 33 bytes, so nonce[size] is still inside it for the largest size.
    for (int size : {1, 2, 10, 32}) {
        char nonce[33];
        std::memset(nonce, 'X', sizeof nonce);
        digest_generate_nonce(nonce, size);
        EXPECT_EQ(std::strlen(nonce), static_cast<size_t>(size - 1)) << size;
        EXPECT_EQ(nonce[size], 'X') << "wrote past the buffer of " << size;
    }
}

TEST(DigestDeathTest, NonceBufferLargerThan33IsAContractViolation)
{
    // The array is larger than the 34 passed, so the death has to come from the length check and
    // not from an overrun of this buffer. The pattern accepts any line number, so edits to the
    // module do not break it.
    char nonce[40];
    EXPECT_DEATH(digest_generate_nonce(nonce, 34), "digest:[0-9]+: assertion failed: resultlen >= 1");
}

TEST(Digest, ResponseIsTheRfc2069Formula)
{
    // Zeroed so that the text ends after 32 digits even if the call writes no terminator.
    char response[33] = {};
    digest_get_response("Mufasa", "testrealm@host.com", "Circle Of Life",
                        "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET", "/dir/index.html", response);
    EXPECT_EQ(std::string(response),
              expected_response("Mufasa", "testrealm@host.com", "Circle Of Life",
                                "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET", "/dir/index.html"));
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e"); // the reference itself is MD5
}

// One request as the receiver checks it.
constexpr const char *realm = "AppleTV";
constexpr const char *password = "secret";
constexpr const char *nonce = "0123456789abcdef0123456789abcdef";
constexpr const char *method = "ANNOUNCE";
constexpr const char *url = "rtsp://127.0.0.1/3413821438";

// Must stay above good_fields, which copies it: objects at namespace scope in one file are
// initialised in the order they are defined.
const std::string good_response = expected_response("iTunes", realm, password, nonce, method, url);

// Writes name="value". The value is not escaped, so it must not contain a quote itself.
std::string field(const std::string &name, const std::string &value)
{
    return name + "=\"" + value + "\"";
}

// Joins the fields behind the scheme word, with the separator between fields but not before the
// first or after the last. Some cases cut the result at fixed offsets: "Digest" is 6 characters
// and "Digest " is 7, so a change to this prefix has to be carried over to their substr calls.
std::string header_of(const std::vector<std::string> &fields, const std::string &separator = ", ")
{
    std::string header = "Digest ";
    for (size_t i = 0; i < fields.size(); i++)
        header += (i ? separator : "") + fields[i];
    return header;
}

// The order is relied on by index: 0 username, 1 realm, 2 nonce, 3 uri, 4 response. The cases pick
// and replace fields by these numbers, and the names of the missing-field cases follow the same
// order.
const std::vector<std::string> good_fields = {field("username", "iTunes"), field("realm", realm),
                                              field("nonce", nonce), field("uri", url),
                                              field("response", good_response)};

struct header_case {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits.
    const char *name;
    std::string header;
    // The exact return value expected, 1 or 0, not just zero or non-zero.
    int valid;
};

class DigestHeader : public testing::TestWithParam<header_case>
{
};

TEST_P(DigestHeader, IsJudgedAsExpected)
{
    // The receiver's side of the check stays the same for every case; the header alone varies.
    const auto &c = GetParam();
    EXPECT_EQ(digest_is_valid(realm, password, nonce, method, url, c.header.c_str()), c.valid) << c.header;
}

// Builds the table of headers, mostly as small departures from good_fields, so that a wrong
// verdict points at one property. Where the realm, nonce or uri is altered, the response is
// recomputed to match the altered value. The arithmetic of such a header is therefore consistent,
// and it must be refused because the field differs from what the receiver expects.
std::vector<header_case> header_cases()
{
    std::vector<header_case> cases = {
        {"AsSendersWriteIt", header_of(good_fields), 1},
        {"FieldsInAnyOrder",
         header_of({good_fields[4], good_fields[2], good_fields[0], good_fields[3], good_fields[1]}), 1},
        {"NoBlankAfterCommas", header_of(good_fields, ","), 1},
        {"ManyBlanksAroundFields", header_of(good_fields, "   ,   ") + "   ", 1},
        {"NoBlankAfterTheSchemeWord", "Digest" + header_of(good_fields).substr(7), 1},
        {"OtherFieldsAreIgnored",
         header_of({good_fields[0], field("algorithm", "MD5"), good_fields[1], good_fields[2], "qop=auth",
                    good_fields[3], good_fields[4]}),
         1},
        {"AnyUserNameWorks",
         header_of({field("username", "someone"), good_fields[1], good_fields[2], good_fields[3],
                    field("response", expected_response("someone", realm, password, nonce, method, url))}),
         1},
        {"LaterFieldReplacesEarlier",
         header_of({field("uri", "/other"), good_fields[0], good_fields[1], good_fields[2], good_fields[3],
                    good_fields[4]}),
         1},
        {"SchemeWordInLowerCase", "digest" + header_of(good_fields).substr(6), 0},
        {"OtherScheme", "Basic aVR1bmVzOnNlY3JldA==", 0},
        {"EmptyHeader", "", 0},
        {"WrongPassword",
         header_of({good_fields[0], good_fields[1], good_fields[2], good_fields[3],
                    field("response", expected_response("iTunes", realm, "Secret", nonce, method, url))}),
         0},
        {"ResponseInUpperCaseHex",
         header_of({good_fields[0], good_fields[1], good_fields[2], good_fields[3],
                    field("response",
                          [] {
                              // Works on a copy, as good_response is const and shared by the other
                              // cases. The hash input is unchanged; just the spelling of the
                              // received digits differs.
                              std::string upper = good_response;
                              for (char &c : upper)
                                  c = static_cast<char>(std::toupper(c));
                              return upper;
                          }())}),
         1},
        {"ResponseInMixedCaseHex",
         header_of({good_fields[0], good_fields[1], good_fields[2], good_fields[3],
                    field("response",
                          [] {
                              std::string mixed = good_response;
                              // Raises every second character: "abcd" would become "AbCd". The
                              // digits 0 to 9 stay as they are.
                              for (size_t i = 0; i < mixed.size(); i += 2)
                                  mixed[i] = static_cast<char>(std::toupper(mixed[i]));
                              return mixed;
                          }())}),
         1},
        {"ResponseWithQopCnonceAndNc",
         header_of({good_fields[0], good_fields[1], good_fields[2], good_fields[3], "qop=auth", "nc=00000001",
                    field("cnonce", "0a4f113b"),
                    field("response",
                          md5_hex(md5_hex(std::string("iTunes:") + realm + ":" + password) + ":" + nonce +
                                  ":00000001:0a4f113b:auth:" + md5_hex(std::string(method) + ":" + url)))}),
         0},
        {"OtherRealmWithMatchingResponse",
         header_of({good_fields[0], field("realm", "raop"), good_fields[2], good_fields[3],
                    field("response", expected_response("iTunes", "raop", password, nonce, method, url))}),
         0},
        {"NonceOfAnotherConnection",
         header_of({good_fields[0], good_fields[1], field("nonce", "ffffffffffffffffffffffffffffffff"),
                    good_fields[3],
                    field("response", expected_response("iTunes", realm, password,
                                                        "ffffffffffffffffffffffffffffffff", method, url))}),
         0},
        {"UriDiffersByOneCharacter",
         header_of({good_fields[0], good_fields[1], good_fields[2], field("uri", std::string(url) + "9"),
                    field("response", expected_response("iTunes", realm, password, nonce, method,
                                                        std::string(url) + "9"))}),
         0},
        {"TabAfterCommaHidesTheField", header_of(good_fields, ",\t"), 0},
        {"UnquotedValueIsNotAField",
         header_of({"username=iTunes", good_fields[1], good_fields[2], good_fields[3], good_fields[4]}), 0},
        {"BlankAroundEqualsIsNotAField",
         header_of({"username = \"iTunes\"", good_fields[1], good_fields[2], good_fields[3], good_fields[4]}),
         0},
        {"EmptyResponseIsNeverValid",
         header_of({good_fields[0], good_fields[1], good_fields[2], good_fields[3], field("response", "")}),
         0},
        // The response is compared over its whole length, whatever the length.
        {"ResponseWithAnExtraDigit",
         header_of({good_fields[0], good_fields[1], good_fields[2], good_fields[3],
                    field("response", good_response + "0")}),
         0},
        {"ResponseWithoutItsLastDigit",
         header_of({good_fields[0], good_fields[1], good_fields[2], good_fields[3],
                    field("response", good_response.substr(0, 31))}),
         0},
        {"ResponseDifferingInItsLastDigitOnly",
         header_of({good_fields[0], good_fields[1], good_fields[2], good_fields[3],
                    field("response", good_response.substr(0, 31) + (good_response[31] == '0' ? "1" : "0"))}),
         0},
    };
    // Parallel to good_fields, entry by entry. A field added there needs a name here, or the loop
    // below reads past the end of this array.
    const char *names[] = {"WithoutUsername", "WithoutRealm", "WithoutNonce", "WithoutUri",
                           "WithoutResponse"};
    // Leaves out one field per round: with `missing` at 2 the header holds username, realm, uri
    // and response, and the case is WithoutNonce.
    for (size_t missing = 0; missing < good_fields.size(); missing++) {
        std::vector<std::string> fields;
        for (size_t i = 0; i < good_fields.size(); i++)
            if (i != missing) fields.push_back(good_fields[i]);
        // Storing the bare pointer is fine after this function returns, since it points to a
        // string literal and not into the local array.
        cases.push_back({names[missing], header_of(fields), 0});
    }
    return cases;
}

// The lambda names each test after its case instead of its index, as in
// Authorization/DigestHeader.IsJudgedAsExpected/EmptyHeader.
INSTANTIATE_TEST_SUITE_P(Authorization, DigestHeader, testing::ValuesIn(header_cases()),
                         [](const testing::TestParamInfo<header_case> &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(Digest, MissingHeaderIsNotValid)
{
    // A null header is an ordinary refusal with result 0, not a contract violation like an
    // oversized nonce buffer.
    EXPECT_EQ(digest_is_valid(realm, password, nonce, method, url, nullptr), 0);
}

// A comparison that stops at the first differing digit would let a sender find a valid response
// for its nonce digit by digit from the time of each refusal.
TEST(Digest, ResponseIsComparedInConstantTimeOverAll32Digits)
{
    const std::string header = header_of(good_fields);
    std::string wrong = good_response;
    // Changes the first digit, where a comparison that stops early would stop soonest. Choosing
    // between '0' and '1' guarantees a different character that is still a hex digit.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    const std::string wrong_header =
        header_of({good_fields[0], good_fields[1], good_fields[2], good_fields[3], field("response", wrong)});
    for (const auto &[text, valid] : {std::pair{header, 1}, std::pair{wrong_header, 0}}) {
        // The counter runs on across calls, so the test looks at the difference. The right and the
        // wrong response must both give one comparison of 32 bytes.
        const int calls = counting_memcmp::calls;
        EXPECT_EQ(digest_is_valid(realm, password, nonce, method, url, text.c_str()), valid) << text;
        EXPECT_EQ(counting_memcmp::calls - calls, 1) << text;
        EXPECT_EQ(counting_memcmp::last_length, 32u) << text;
    }
}

TEST(Digest, ResponseDependsOnTheMethod)
{
    // The header has no method field, so the method can count only through the hash: this response
    // was made for ANNOUNCE and cannot match the one worked out for SETUP, though every field is
    // as expected.
    const std::string header = header_of(good_fields);
    EXPECT_EQ(digest_is_valid(realm, password, nonce, "SETUP", url, header.c_str()), 0);
}

} // namespace

// minisign's files as the tool parses them: what minisign 0.11 writes and
// reads (CR LF line ends, no LF at the end of the last line) is taken; each
// way a file is broken is refused with the reason the refusal line gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "firmware/minisign_files.h"

namespace {

// Made by minisign 0.11: its key, and an ED signature by it.
const std::string key_text = "untrusted comment: minisign public key E6ADED1B8D2D9982\n"
                             "RWSCmS2NG+2t5sdLuzGMHUavZ5z9n84+efCl8OL2HL9itFAGq22jr0gr\n";
// The case tables below build each broken file by editing this text, so their search strings must
// match its wording exactly. The ED record makes it a prehashed signature, which the field checks
// after the loop rely on.
const std::string sig_text =
    "untrusted comment: signature from minisign secret key\n"
    "RUSCmS2NG+2t5uzexh0xgyewO0fv6vtoaHBuI2jkdKmxUjSVihfqHaTvpoX+/LHmqIpE7vuQz8jHdGsdmWqA/2FY+2pB2ygUcwE=\n"
    "trusted comment: release 1.2\n"
    "cPcVBrIJFgWcbUY6hefFh5oc3iBr76hYwjzHPQ4n4DMG+vzILE878NB+chzEvjV5Om8p9p/gBR0g2+fg3fh6Bg==\n";

// Takes s by value, so the constants stay whole for the next case. Text without from comes back
// unchanged, and from must not be empty, since an empty string is found at every position and the
// loop would not end.
std::string replaced(std::string s, const std::string &from, const std::string &to)
{
    // The search resumes after the inserted text. With "\n" turned into "\r\n", resuming at the
    // same place would find the new LF again and never finish.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Folds the return code and the reason into one string, "" for a file that is taken, so a table
// row needs a single expected value. The parser gets the bytes with their length, which lets a row
// end the text anywhere.
const char *parse_sig(const std::string &text, minisign_signature *sig)
{
    // Starts as null so that a refusal which sets no reason shows up as a mismatch: EXPECT_STREQ
    // takes a null pointer and holds it unequal to any text.
    const char *why = nullptr;
    int r = parse_minisign_signature(reinterpret_cast<const uint8_t *>(text.data()), text.size(), sig, &why);
    return r == 0 ? "" : why;
}

const char *parse_key(const std::string &text, minisign_key *key)
{
    const char *why = nullptr;
    int r = parse_minisign_key(reinterpret_cast<const uint8_t *>(text.data()), text.size(), key, &why);
    return r == 0 ? "" : why;
}

// Only the form of the file is judged here: rows that change the trusted comment are still taken,
// although the comment signature was made over the old one.
TEST(MinisignFiles, SignatureFilesAreTakenAsMinisignWritesThem)
{
    // The whole line is searched for because "trusted comment: " alone also occurs inside
    // "untrusted comment: ", and replaced() would then change the first line as well.
    const std::string comment_line = "trusted comment: release 1.2";
    // A CR counts as part of a line end just before the LF, so "crlf" is taken and a CR inside the
    // comment is not. The cut at 120 leaves the 54 bytes of the first line and 66 characters of
    // the second without its LF. The control character's literal is split in two because "\x011"
    // would be read as one longer hex escape.
    struct {
        const char *name;
        std::string text;
        const char *why;  // "": taken
    } cases[] = {
        {"as_written", sig_text, ""},
        {"crlf", replaced(sig_text, "\n", "\r\n"), ""},
        {"no_final_lf", sig_text.substr(0, sig_text.size() - 1), ""},
        {"a_tab_in_the_comment", replaced(sig_text, "release 1.2", "release\t1.2"), ""},
        {"an_empty_comment", replaced(sig_text, comment_line, "trusted comment: "), ""},
        {"empty", "", "its first line is not an \"untrusted comment: \" line"},
        {"no_untrusted_prefix", replaced(sig_text, "untrusted comment:", "untrusted:"),
         "its first line is not an \"untrusted comment: \" line"},
        {"cut_in_the_second_line", sig_text.substr(0, 120), "its second line is missing or not one line"},
        {"not_base64", replaced(sig_text, "RUSCmS2NG", "RUSCmS2N!"),
         "its second line is not base64 of a minisign record"},
        {"one_digit_short", replaced(sig_text, "UcwE=", "UcwE"), "its second line is not base64 of a minisign record"},
        {"unknown_algorithm", replaced(sig_text, "\nRUSC", "\nRVSC"), "its algorithm is neither Ed nor ED"},
        {"no_trusted_comment", replaced(sig_text, "trusted comment: release", "trusted: release"),
         "its third line is not a \"trusted comment: \" line"},
        {"a_control_character",
         replaced(sig_text, "release 1.2",
                  "release\x01"
                  "1.2"),
         "its trusted comment holds unprintable characters"},
        {"a_byte_past_ascii", replaced(sig_text, "release 1.2", "release\xC3\xA9"),
         "its trusted comment holds unprintable characters"},
        {"a_cr_in_the_comment", replaced(sig_text, "release 1.2", "release\r1.2"),
         "its third line is not a \"trusted comment: \" line"},
        {"a_comment_too_long",
         replaced(sig_text, comment_line, "trusted comment: " + std::string(trusted_comment_bytes_max + 1, 'x')),
         "its trusted comment is too long"},
        {"no_comment_signature", sig_text.substr(0, sig_text.find("cPcV")),
         "its fourth line is not base64 of a comment signature"},
    };
    // One record serves all rows, so after the loop it may hold what a refused file left in it.
    static minisign_signature sig;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(parse_sig(c.text, &sig), c.why);
    }
    // The last row is a refused file, so the good one is parsed again before any field is read.
    ASSERT_STREQ(parse_sig(sig_text, &sig), "");
    EXPECT_TRUE(sig.prehashed);
    EXPECT_STREQ(sig.trusted_comment, "release 1.2");
    char id[key_id_text_bytes];
    key_id_text(sig.key_id, id);
    EXPECT_STREQ(id, "E6ADED1B8D2D9982");
    // The longest comment allowed is taken; the table's row with one character more is refused,
    // which pins the limit from both sides.
    std::string longest = "trusted comment: " + std::string(trusted_comment_bytes_max, 'x');
    EXPECT_STREQ(parse_sig(replaced(sig_text, comment_line, longest), &sig), "");
}

TEST(MinisignFiles, KeyFilesAreTakenAsMinisignWritesThem)
{
    // Unlike a signature's, a key's first line may say anything and is bound only in length. The
    // padding row swaps the last digit for "=" and so keeps the line as long as before: a key
    // record of 42 bytes fills 56 digits exactly and leaves no room for padding.
    struct {
        const char *name;
        std::string text;
        const char *why;
    } cases[] = {
        {"as_written", key_text, ""},
        {"crlf", replaced(key_text, "\n", "\r\n"), ""},
        {"no_final_lf", key_text.substr(0, key_text.size() - 1), ""},
        {"any_first_line", replaced(key_text, "untrusted comment: minisign public key", "my key"), ""},
        {"no_second_line", key_text.substr(0, key_text.find('\n') + 1),
         "its second line is not base64 of a minisign public key"},
        {"padding_where_none_is", replaced(key_text, "0gr\n", "0g=\n"),
         "its second line is not base64 of a minisign public key"},
        {"another_algorithm", replaced(key_text, "RWSC", "RVSC"), "its algorithm is not Ed25519"},
        {"a_first_line_too_long", std::string(1100, 'x') + "\n" + key_text.substr(key_text.find('\n') + 1),
         "its first line is missing or too long"},
    };
    minisign_key key;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(parse_key(c.text, &key), c.why);
    }
    // Parsed afresh, as the last row was refused. The id must come out the same as the signature's
    // above, since both were made with one key pair.
    ASSERT_STREQ(parse_key(key_text, &key), "");
    char id[key_id_text_bytes];
    key_id_text(key.key_id, id);
    EXPECT_STREQ(id, "E6ADED1B8D2D9982");
}

}  // namespace

// The profile reader's cases: INI files, the key asked for and the answer
// the Windows functions give, shared by the Linux tests of the POSIX reader
// and by profile_probe, which the Windows leg runs under Wine. Both sides
// describe each answer with answer_line(), so the lines compare as text.
#ifndef WJ2RV_TESTS_PROFILE_CASES_H
#define WJ2RV_TESTS_PROFILE_CASES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace wj::test::profile {

// The two readers under test: GetPrivateProfileIntA and
// GetPrivateProfileStringA, or the POSIX reader's read_profile_int and
// read_profile_string.
using ReadInt = std::int32_t (*)(const char* section, const char* key, std::int32_t default_value,
                                 const char* file);
using ReadString = std::size_t (*)(const char* section, const char* key, const char* default_value,
                                   char* buffer, std::size_t size, const char* file);

// Chooses which reader answer_line() calls and which expected field, integer or text,
// expected_line() turns into the line to compare.
enum class Ask { integer, text };

// No case's file holds 4242, so this number in an answer means that the reader fell back to the
// default. That keeps a missing or empty value (4242) apart from a value without digits, such as
// "abc", which reads as 0.
constexpr std::int32_t no_value = 4242;  // the integer default the cases pass

// One question to a reader with its expected answer. The defaults fit an integer read of KEY in
// [S], so a case sets only what differs. The const char* members are borrowed pointers and copies
// of a case share them, so what they point to must live as long as the table.
struct ProfileCase {
  const char* name = "";  // also the case's file name
  // A std::string and not a C string, because some cases hold zero bytes, and those must reach the
  // file.
  std::string contents;
  // Matches the [S] header and the KEY line that key_with_value() writes; asking() replaces both
  // names.
  const char* section = "S";
  const char* key = "KEY";
  // Also decides which of the expected fields below counts; the other one is ignored.
  Ask ask = Ask::integer;
  bool no_file = false;  // ask of a file that does not exist
  // May be null: it goes to the reader as it stands, and the case text_null_default expects an
  // empty text for it.
  const char* text_default = "dflt";
  // Includes room for the terminating zero and may be 0. answer_line() allocates eight bytes more
  // than this but tells the reader only this size.
  std::size_t size = 64;  // the text buffer's size
  // The Windows functions' answer.
  std::int32_t integer = 0;
  // The text without its terminating zero. Its length is also the count the reader must return, so
  // a cut text is written here in its cut form.
  std::string text;
  // Set where Wine is known to answer otherwise than Windows: why, and
  // Wine's answer.
  const char* wine_differs = nullptr;
  // Read only when wine_differs is set and the case asks for an integer; text cases have one
  // answer for both systems.
  std::int32_t wine_integer = 0;
};

// The value goes in as it is, with no quoting or escaping, so a case can put quotes, a carriage
// return or a zero byte into the line. The closing newline is added here.
inline std::string key_with_value(const std::string& value) { return "[S]\nKEY=" + value + "\n"; }

// `ascii` as UTF-16 code units after a byte-order mark.
inline std::string utf16(const std::string& ascii, bool little_endian) {
  // The mark is the code unit FEFF in the chosen byte order: FF FE for little endian, FE FF for
  // big endian.
  std::string out = little_endian ? "\xff\xfe" : "\xfe\xff";
  for (const char c : ascii) {
    // An ASCII character is its own code unit with a zero high byte, so 'S' becomes 53 00 in
    // little endian and 00 53 in big endian. Input beyond ASCII would not come out as valid UTF-16
    // this way.
    if (little_endian) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

// Builds a case that asks for KEY in [S] as an integer. The answer is the number after the
// reader's own rules: "12 34" gives 12, "0x1F" gives 31, "abc" gives 0, while an empty value or
// empty quotes give no_value. Digits wrap modulo 2^32 before the sign applies, so 4294967295 gives
// -1.
inline ProfileCase integer_case(const char* name, std::string contents, std::int32_t answer) {
  ProfileCase c;
  c.name = name;
  c.contents = std::move(contents);
  c.integer = answer;
  return c;
}

// Builds a case that asks for KEY in [S] as text. The size counts the terminating zero: "abcdef"
// fits whole in 7 bytes, comes back as "abcde" in 6 and as "abc" in 4.
inline ProfileCase text_case(const char* name, std::string contents, std::string answer,
                             std::size_t size = 64) {
  ProfileCase c;
  c.name = name;
  c.contents = std::move(contents);
  c.ask = Ask::text;
  c.text = std::move(answer);
  c.size = size;
  return c;
}

// Takes the case by value and returns the changed copy, so that these helpers nest inside the
// table. The cases show that a default is edited too: trailing spaces go ("dflt   " gives "dflt"),
// a trailing tab stays, three spaces leave one, and a pair of quotes around it is dropped.
inline ProfileCase with_default(ProfileCase c, const char* text_default) {
  c.text_default = text_default;
  return c;
}

// Stores the two pointers without copying the text, so pass literals or strings with static
// lifetime. An empty section name asks for the lines before any header: with "KEY=5", then [S] and
// "KEY=6", the answer is 5.
inline ProfileCase asking(ProfileCase c, const char* section, const char* key) {
  c.section = section;
  c.key = key;
  return c;
}

// Makes write_case_file() skip the file, so the contents are not used and the expected answer has
// to be what the default turns into.
inline ProfileCase without_file(ProfileCase c) {
  c.no_file = true;
  return c;
}

// Builds the table on the first call and hands out the same vector afterwards; initialization of a
// local static is safe across threads. Since a case's name is also its file name, give a new case
// a name of its own, or two cases could end up in one file.
inline const std::vector<ProfileCase>& profile_cases() {
  // The lambda runs at once and exists only so that the vector can be filled by several statements
  // and still be const.
  static const std::vector<ProfileCase> cases = [] {
    // Static because the case long_key_name keeps its c_str(). As a plain local it would be
    // destroyed when the lambda returns, leaving a dangling key in the table.
    static const std::string long_name(250, 'K');
    // The two key names differ only in their last letter and have different values, so a reader
    // that compares too few characters gives the wrong port.
    const std::string hq = "[HQDATABASE_EX]\nWJ_UDP_PORT_SH=10010\nWJ_UDP_PORT_SZ=10011\n";
    // For the quoted texts, the opening quote is skipped first, which leaves seven bytes, abcdef
    // and the closing quote. A buffer of 8 takes all seven and the last one, the quote, is
    // removed: "abcdef". A buffer of 7 takes six, and the removal hits the f: "abcde". A buffer of
    // 4 is smaller than the seven bytes, so nothing is removed: "abc".
    std::vector<ProfileCase> v = {
        // Names.
        asking(integer_case("plain", hq, 10010), "HQDATABASE_EX", "WJ_UDP_PORT_SH"),
        asking(integer_case("second_key", hq, 10011), "HQDATABASE_EX", "WJ_UDP_PORT_SZ"),
        integer_case("section_other_case_in_file", "[s]\nKEY=7\n", 7),
        integer_case("key_other_case_in_file", "[S]\nkey=7\n", 7),
        asking(integer_case("mixed_case_request", hq, 10010), "HqDataBase_Ex", "Wj_Udp_Port_Sh"),
        asking(integer_case("request_names_trimmed", "[S]\nKEY=7\n", 7), " S\t", "\tKEY "),
        integer_case("missing_section", "[OTHER]\nKEY=5\n", no_value),
        integer_case("missing_key", "[S]\nOTHER=5\n", no_value),
        integer_case("empty_file", "", no_value),
        without_file(integer_case("missing_file", "", no_value)),
        integer_case("key_in_later_section", "[S]\nA=1\n[OTHER]\nKEY=5\n", no_value),
        integer_case("key_in_earlier_section", "[OTHER]\nKEY=5\n[S]\nA=1\n", no_value),
        integer_case("key_before_any_section", "KEY=5\n[S]\nA=1\n", no_value),
        asking(integer_case("empty_section_name_is_before_any_header", "KEY=5\n[S]\nKEY=6\n", 5),
               "", "KEY"),
        integer_case("section_name_longer", "[S2]\nKEY=5\n", no_value),
        asking(integer_case("section_name_shorter", "[S]\nKEY=5\n", no_value), "S2", "KEY"),
        integer_case("key_name_longer", "[S]\nKEY2=5\n", no_value),
        integer_case("key_name_shorter", "[S]\nKE=5\n", no_value),
        integer_case("blanks_around_the_section_name", "[ S\t]\nKEY=5\n", 5),
        integer_case("text_after_the_bracket_ignored", "[S] old\nKEY=5\n", 5),
        integer_case("key_on_the_header_line_lost", "[S]KEY=5\n", no_value),
        integer_case("header_without_bracket_is_a_key", "[S]\nA=1\n[T\nKEY=5\n", 5),
        integer_case("last_bracket_ends_the_name", "[S]x]\nKEY=5\n[S]\nKEY=6\n", 6),
        integer_case("second_copy_of_the_section_not_read", "[S]\nA=1\n[T]\nB=2\n[S]\nKEY=5\n",
                     no_value),
        integer_case("first_copy_of_the_section_wins", "[S]\nKEY=1\n[S]\nKEY=2\n", 1),
        integer_case("colon_is_no_separator", "[S]\nKEY:10005\n", no_value),
        integer_case("colon_key_does_not_hide_a_later_one", "[S]\nKEY:x=1\nKEY=10005\n", 10005),
        integer_case("key_without_equals_hides_a_later_one", "[S]\nKEY\nKEY=5\n", no_value),
        integer_case("comment_lines_are_keys", "[S]\n; KEY=1\n# KEY=2\nKEY=3\n", 3),
        integer_case("semicolon_key", "[S]\n;KEY=1\n", no_value),
        asking(integer_case("semicolon_key_asked_for", "[S]\n;KEY=1\n", 1), "S", ";KEY"),
        integer_case("duplicate_key_first_wins", "[S]\nKEY=1\nKEY=2\n", 1),
        integer_case("duplicate_key_other_case_first_wins", "[S]\nkey=1\nKEY=2\n", 1),
        integer_case("first_occurrence_without_digits_wins", "[S]\nKEY=abc\nKEY=2\n", 0),
        // Lines.
        integer_case("crlf_line_ends", "[S]\r\nA = 1\r\nKEY = 17\r\n", 17),
        integer_case("cr_only_line_ends", "[S]\rA=1\rKEY=17\r", 17),
        integer_case("cr_before_a_later_lf_ends_a_line", "[S]\nA=1\rKEY=5\nB=2\n", 5),
        integer_case("no_newline_at_end", "[S]\nKEY=9", 9),
        integer_case("indented_section_header", "  [S]\nKEY=4\n", 4),
        integer_case("malformed_line_before_key", "[S]\nthis line has no equals sign\nKEY=6\n", 6),
        integer_case("indented_key_after_entry", "[S]\nA = 1\n  KEY = 9\n", 9),
        integer_case("tab_indented_key_after_entry", "[S]\nA = 1\n\tKEY = 9\n", 9),
        integer_case("indented_entry_does_not_extend_value", "[S]\nKEY = 1\n  2\n", 1),
        integer_case("vertical_tab_at_line_start", "[S]\n\vKEY=5\n", 5),
        integer_case("form_feed_at_line_start", "\f[S]\n\fKEY=5\n", 5),
        integer_case("other_control_bytes_are_not_blank", "[S]\n\x1cKEY=5\n\x01KEY=6\n", no_value),
        asking(integer_case("blanks_inside_a_key_name", "[S]\nK  EY = 5\n", 5), "S", "K  EY"),
        integer_case("ctrl_z_is_blank", "[S]\n\x1aKEY=5\x1a\n", 5),
        integer_case("utf8_byte_order_mark", "\xef\xbb\xbf[S]\nKEY=5\n", 5),
        integer_case("utf16le_byte_order_mark", utf16("[S]\r\nKEY=5\r\n", true), 5),
        integer_case("utf16be_byte_order_mark", utf16("[S]\r\nKEY=5\r\n", false), 5),
        integer_case("long_key_line", "[S]\nKEY" + std::string(300, ' ') + "=10005\n", 10005),
        integer_case("long_value_line", key_with_value("10005 " + std::string(300, 'x')), 10005),
        integer_case("key_after_a_long_line", "[S]\n; " + std::string(5000, 'x') + "\nKEY=8\n", 8),
        asking(integer_case("long_key_name", "[S]\n" + long_name + "=3\n", 3), "S",
               long_name.c_str()),
        // Integer values.
        integer_case("blanks_around_equals", "[S]\nKEY \t=  \t 42  \n", 42),
        integer_case("plus_sign", key_with_value("+42"), 42),
        integer_case("minus_sign", key_with_value("-5"), -5),
        integer_case("zero", key_with_value("0"), 0),
        integer_case("above_16_bits", key_with_value("70000"), 70000),
        integer_case("letters_are_zero", key_with_value("off"), 0),
        integer_case("sign_only_is_zero", key_with_value("-"), 0),
        integer_case("semicolon_value_is_zero", key_with_value(";5"), 0),
        integer_case("digits_then_letters", key_with_value("12abc"), 12),
        integer_case("digits_then_blank_then_digits", key_with_value("12 34"), 12),
        integer_case("two_signs", key_with_value("+-5"), 0),
        integer_case("blank_after_sign", key_with_value("- 5"), 0),
        integer_case("hex_prefix", key_with_value("0x1F"), 31),
        integer_case("negative_hex", key_with_value("-0x10"), -16),
        integer_case("capital_x_is_no_prefix", key_with_value("0X1F"), 0),
        integer_case("octal_prefix", key_with_value("0o17"), 15),
        integer_case("binary_prefix", key_with_value("0b101"), 5),
        integer_case("leading_zero_is_decimal", key_with_value("010"), 10),
        integer_case("leading_zero_eight", key_with_value("08"), 8),
        integer_case("prefix_without_digits", key_with_value("0x"), 0),
        integer_case("exponent_not_read", key_with_value("1e3"), 1),
        integer_case("quoted_value", key_with_value("\"10005\""), 10005),
        integer_case("single_quoted_value", key_with_value("'10005'"), 10005),
        integer_case("blank_inside_quotes", key_with_value("\" 7\""), 7),
        integer_case("unmatched_quote", key_with_value("\"10005"), 0),
        integer_case("empty_quotes_take_the_default", key_with_value("\"\""), no_value),
        // 99999999999 = 23 * 2^32 + 1215752191.
        integer_case("wraps_modulo_2_32", key_with_value("99999999999"), 1215752191),
        integer_case("all_32_bits_is_minus_one", key_with_value("4294967295"), -1),
        // 2^64 + 5: too long for any wider accumulator to hold.
        integer_case("wraps_past_64_bits", key_with_value("18446744073709551621"), 5),
        integer_case("negative_wraps_past_64_bits", key_with_value("-18446744073709551621"), -5),
        integer_case("int32_max", key_with_value("2147483647"), 2147483647),
        integer_case("int32_max_plus_one_wraps", key_with_value("2147483648"), INT32_MIN),
        integer_case("int32_min", key_with_value("-2147483648"), INT32_MIN),
        // 4294967297 wraps to 1 before the sign applies.
        integer_case("negative_wraps_before_sign", key_with_value("-4294967297"), -1),
        integer_case("inline_comment_is_text_after_digits", "[S]\nKEY = 10010 ; note\n", 10010),
        integer_case("comment_without_blank", key_with_value("10010;note"), 10010),
        integer_case("empty_value", "[S]\nKEY=\n", no_value),
        integer_case("blank_value", "[S]\nKEY=   \n", no_value),
        integer_case("key_without_equals", "[S]\nKEY\n", no_value),
        integer_case("zero_byte_ends_the_value", key_with_value(std::string("7") + '\0' + "9"), 7),
        integer_case("zero_byte_ends_the_key", std::string("[S]\nKEY") + '\0' + "x=5\n", 5),
        // Digits beyond the 255 bytes GetPrivateProfileIntA reads are not read.
        integer_case("value_longer_than_the_int_buffer",
                     key_with_value(std::string(300, '0') + "5"), 0),
        // Text values.
        text_case("text_plain", key_with_value("hello world"), "hello world"),
        text_case("text_blanks_around", "[S]\nKEY =  \t a b \t \n", "a b"),
        text_case("text_keeps_comment", key_with_value("10005 ; port"), "10005 ; port"),
        text_case("text_double_quotes", key_with_value("\"a b \""), "a b "),
        text_case("text_single_quotes", key_with_value("'a b'"), "a b"),
        text_case("text_quotes_inside", key_with_value("\"a\"b\""), "a\"b"),
        text_case("text_mismatched_quotes", key_with_value("\"ab'"), "\"ab'"),
        text_case("text_opening_quote_only", key_with_value("\"ab"), "\"ab"),
        text_case("text_one_quote", key_with_value("\""), "\""),
        text_case("text_empty_quotes", key_with_value("''"), ""),
        text_case("text_empty_value", "[S]\nKEY=\n", ""),
        text_case("text_missing_key", "[S]\nA=1\n", "dflt"),
        text_case("text_key_without_equals", "[S]\nKEY\n", "dflt"),
        with_default(text_case("text_default_trailing_spaces", "[S]\n", "dflt"), "dflt   "),
        with_default(text_case("text_default_trailing_tab_kept", "[S]\n", "dflt\t"), "dflt\t"),
        with_default(text_case("text_default_of_spaces", "[S]\n", " "), "   "),
        with_default(text_case("text_default_quotes", "[S]\n", "q"), "\"q\""),
        with_default(text_case("text_null_default", "[S]\n", ""), nullptr),
        without_file(text_case("text_missing_file", "", "dflt")),
        without_file(
            with_default(text_case("text_missing_file_default_quotes", "", "q"), "\"q\"  ")),
        text_case("text_cr_ends_the_value", key_with_value("a\rb=c"), "a"),
        asking(text_case("text_after_a_cr_is_a_key", key_with_value("a\rb=c"), "c"), "S", "b"),
        integer_case("blanks_inside_the_section_name_kept", "[S T]\nKEY=5\n", no_value),
        without_file(
            with_default(text_case("text_missing_file_default_cut", "", "abc", 4), "abcdef")),
        text_case("text_fits_exactly", key_with_value("abcdef"), "abcdef", 7),
        text_case("text_one_byte_short", key_with_value("abcdef"), "abcde", 6),
        text_case("text_cut", key_with_value("abcdef"), "abc", 4),
        text_case("text_buffer_of_one", key_with_value("abcdef"), "", 1),
        text_case("text_buffer_of_none", key_with_value("abcdef"), "", 0),
        text_case("text_quoted_fits", key_with_value("\"abcdef\""), "abcdef", 9),
        text_case("text_quoted_fits_without_closing_quote", key_with_value("\"abcdef\""), "abcdef",
                  8),
        // The closing quote goes once the buffer holds the text after the
        // opening quote, so one byte short of that loses a character.
        text_case("text_quoted_one_byte_short", key_with_value("\"abcdef\""), "abcde", 7),
        text_case("text_quoted_cut", key_with_value("\"abcdef\""), "abc", 4),
        text_case("text_long_value", key_with_value(std::string(1000, 'v')), std::string(999, 'v'),
                  1000),
        with_default(text_case("text_default_cut", "[S]\n", "ab", 3), "abcdef"),
    };
    // GetPrivateProfileIntA reads the value into 256 bytes on Windows; Wine
    // reads 29 characters (a buffer of 30), so digits after the 29th are
    // not read there.
    ProfileCase wine_short =
        integer_case("digits_after_the_29th", key_with_value(std::string(35, '0') + "5"), 5);
    // The value is 35 zeros and a 5, 36 characters in all. The Windows limit of 255 reaches the 5,
    // while 29 characters end among the zeros. A non-null reason here is what makes
    // expected_line() use Wine's number.
    wine_short.wine_differs = "Wine's GetPrivateProfileIntW reads 29 characters, Windows 255";
    // Zero and not no_value: 29 zeros are still digits, so the default does not come in.
    wine_short.wine_integer = 0;
    // Added after the list because its Wine fields need statements of their own; a further case
    // with a different Wine answer can follow the same way.
    v.push_back(std::move(wine_short));
    return v;
  }();
  return cases;
}

// "\xNN" for bytes outside printable ASCII and for '\\'.
inline std::string escaped(const char* bytes, std::size_t size) {
  // Works by the given size and not up to a zero, so a zero byte inside the text shows as \x00 and
  // does not cut the line short.
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    // Where char is signed, a byte such as 0xff would be passed on as -1 and print as ffffffff;
    // the cast keeps it to two digits.
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The backslash is escaped as well (\x5c), so a real one in the text cannot be mistaken for
    // the start of an escape. Spaces stay as they are, which makes trailing blanks part of the
    // comparison.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      // Room for the backslash, the x, two digits and the terminating zero.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Must not be zero, or an untouched buffer would look like an empty text. It should also stay out
// of the texts that cases expect, since writing this same byte cannot be told from writing
// nothing.
constexpr char untouched = '\x5a';  // fills the text buffer before the call

// "int <value>", or "text <count> <text>" where <text> is the buffer up to its
// terminating zero, "untouched" when the call wrote nothing, "unterminated"
// when no zero is within the buffer.
inline std::string describe_text(std::size_t count, const std::vector<char>& buffer,
                                 std::size_t size) {
  // The count is the reader's own return value, while the text is measured in the buffer, so a
  // reader that returns the wrong count gives a different line even when its text is right.
  std::string line = "text " + std::to_string(count) + " ";
  std::size_t length = 0;
  while (length < size && buffer[length] != '\0') ++length;
  // No zero was found here, or there is no buffer to search. A first byte still holding the fill
  // and a count of 0 suggest that nothing was written, and the loop below makes sure of it.
  if (size == 0 || (length == size && buffer[0] == untouched && count == 0)) {
    // With size 0 the buffer is empty, the loop does nothing and the line ends in "untouched". A
    // count other than 0 would still show in front of it.
    bool same = true;
    for (const char c : buffer) same = same && c == untouched;
    return line + (same ? "untouched" : "changed");
  }
  // Comes after the check for an untouched buffer, which has no zero either and would otherwise be
  // reported as unterminated.
  if (length == size) return line + "unterminated";
  return line + escaped(buffer.data(), length);
}

// The reader's answer to `c`, the case's file being `file`.
inline std::string answer_line(const ProfileCase& c, const std::string& file, ReadInt read_int,
                               ReadString read_string) {
  // Integer reads need no buffer. A wrong default shows up here as any number other than no_value.
  if (c.ask == Ask::integer) {
    return "int " + std::to_string(read_int(c.section, c.key, no_value, file.c_str()));
  }
  // Room past the buffer, so that a write beyond `size` shows as a change.
  std::vector<char> buffer(c.size + 8, untouched);
  // The reader is told c.size and not the larger size of the vector, so the last eight bytes are
  // outside what it may write.
  const std::size_t count =
      read_string(c.section, c.key, c.text_default, buffer.data(), c.size, file.c_str());
  // Has to run before the resize below, which drops these eight bytes. The line returned equals no
  // line from expected_line(), where a number follows "text", so the case fails.
  for (std::size_t i = c.size; i < buffer.size(); ++i) {
    if (buffer[i] != untouched) return "text wrote past the buffer";
  }
  // Leaves just the part the reader was given, because describe_text() compares the whole vector
  // with the fill.
  buffer.resize(c.size);
  return describe_text(count, buffer, c.size);
}

// The answer the Windows functions give (`wine`: that Wine gives).
inline std::string expected_line(const ProfileCase& c, bool wine = false) {
  // Builds its lines in the same form as answer_line(), so a change to the format in one has to be
  // made in the other.
  if (c.ask == Ask::integer) {
    // Wine's number is used only when the caller asks for it and the case has a reason set; other
    // cases expect the Windows answer under Wine too.
    return "int " + std::to_string(wine && c.wine_differs ? c.wine_integer : c.integer);
  }
  // Without this line, a buffer of none would expect "text 0 " with an empty text, but
  // describe_text() says "untouched" when there is no room even for a terminating zero.
  if (c.size == 0) return "text 0 untouched";
  // For the case text_cut this gives "text 3 abc": the count leaves out the terminating zero.
  return "text " + std::to_string(c.text.size()) + " " + escaped(c.text.data(), c.text.size());
}

// Writes the case's file at `path` (nothing for a no_file case). False on
// failure.
inline bool write_case_file(const ProfileCase& c, const std::string& path) {
  // Nothing at the path is removed, so the caller must pick a path where no file stands, or the
  // reader would find one.
  if (c.no_file) return true;
  // Binary mode matters on Windows, where text mode would turn each \n into \r\n and spoil the
  // cases about line ends.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Writes by length, so that zero bytes in the contents, as in the UTF-16 cases, do not end the
  // file early.
  out.write(c.contents.data(), static_cast<std::streamsize>(c.contents.size()));
  return static_cast<bool>(out);
}

}  // namespace wj::test::profile

#endif

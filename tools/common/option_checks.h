// The option checks of every tool: wj2rv_quote_host, wj2rv_stat, wj2rv_feed_sim and
// wj2rv_feed_dump. CLI11 alone reads integers in base 0 ("010" is 8, "0x2714" is
// 10004, "-1" a huge count) and lets NaN and the infinities through its range
// checks; these checks take decimal numbers only, finite ones, and refuse any
// other text with a message that names the option and what it takes.
//
// Two phrasings of the same rules: decimal_in and finite_in say which rule a
// value broke ("--port: 0x2714 is not a decimal integer (1 to 65535)"), the
// value options wj2rv_quote_host adds say what was expected ("--calls: bad value
// '-1': expected a whole number >= 0").
#ifndef WJ_TOOLS_COMMON_OPTION_CHECKS_H
#define WJ_TOOLS_COMMON_OPTION_CHECKS_H

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace wj::tools {

// ---------------------------------------------------------------- numbers

// Why a text is not the number asked for.
enum class NumberFault {
  none,
  malformed,     // not a decimal number at all, or more after it
  out_of_range,  // a decimal integer beyond what its type holds
  not_finite,    // NaN, an infinity, or beyond what a double holds
};

// The whole of `text` as a decimal integer: digits, leading zeros allowed,
// no sign but a '-' where T is signed, no base prefix, no spaces.
template <class T>
NumberFault read_decimal(std::string_view text, T& value) {
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  if (error == std::errc::result_out_of_range) return NumberFault::out_of_range;
  if (error != std::errc{} || stop != end) return NumberFault::malformed;
  return NumberFault::none;
}

// The whole of `text` as a finite decimal number ("2", "0.5", "1e3"; not
// "0x1p3", "nan" or "inf").
inline NumberFault read_finite(std::string_view text, double& value) {
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error == std::errc::result_out_of_range ||
      (error == std::errc{} && stop == end && !std::isfinite(value))) {
    return NumberFault::not_finite;
  }
  if (error != std::errc{} || stop != end) return NumberFault::malformed;
  return NumberFault::none;
}

// ---------------------------------------------------------------- which rule broke

// A decimal integer from `min` to `max` (see read_decimal). The text is
// rewritten in its plain decimal form, so that CLI11's own conversion reads
// the same number: add it with transform(), not check(), which would not
// keep the rewrite.
// A `max` that is the type's largest reads "N or more", not its twenty
// digits.
template <class T>
CLI::Validator decimal_in(T min, T max) {
  const bool unbounded = max == std::numeric_limits<T>::max();
  const std::string range =
      std::to_string(min) + (unbounded ? " or more" : " to " + std::to_string(max));
  const std::string outside = (unbounded ? " is not " : " is not in ") + range;
  return CLI::Validator(
      [min, max, range, outside](std::string& text) -> std::string {
        T value{};
        switch (read_decimal(text, value)) {
          case NumberFault::none:
            break;
          case NumberFault::out_of_range:
            return text + outside;
          default:
            return text + " is not a decimal integer (" + range + ")";
        }
        if (value < min || value > max) return text + outside;
        text = std::to_string(value);
        return {};
      },
      "INT " + range);
}

// A finite decimal number from `min` to `max` (an infinite `max`: no upper
// bound); above `min` only when `min_excluded`.
inline CLI::Validator finite_in(double min, double max, bool min_excluded = false) {
  const auto shown = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return std::string(text);
  };
  std::string range = (min_excluded ? "above " : "") + shown(min);
  if (std::isfinite(max)) {
    range += (min_excluded ? " up to " : " to ") + shown(max);
  } else if (!min_excluded) {
    range += " or more";
  }
  return CLI::Validator(
      [min, max, min_excluded, range](std::string& text) -> std::string {
        double value = 0;
        switch (read_finite(text, value)) {
          case NumberFault::none:
            break;
          case NumberFault::malformed:
            return text + " is not a decimal number (" + range + ")";
          default:
            return text + " is not a finite number (" + range + ")";
        }
        if (value < min || value > max || (min_excluded && value == min)) {
          return text + " is not " + range;
        }
        return {};
      },
      "NUMBER " + range);
}

// A dotted-quad IPv4 address; with `group`, one of 224.0.0.0/4.
inline CLI::Validator ipv4_address(bool group = false) {
  return CLI::Validator(
      [group](std::string& text) -> std::string {
        unsigned parts[4];
        char end = 0;
        const bool four = std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &parts[0], &parts[1],
                                      &parts[2], &parts[3], &end) == 4 &&
                          text.find_first_not_of("0123456789.") == std::string::npos;
        if (!four || parts[0] > 255 || parts[1] > 255 || parts[2] > 255 || parts[3] > 255)
          return text + " is not an IPv4 address";
        if (group && (parts[0] < 224 || parts[0] > 239))
          return text + " is not an IPv4 multicast group (224.0.0.0/4)";
        return {};
      },
      group ? "GROUP" : "ADDR");
}

// ---------------------------------------------------------------- what was expected

// What an option's value must be and how it is read: a text that `read`
// refuses is reported as "bad value 'TEXT': expected <expected>".
template <class T>
struct ValueRule {
  const char* expected;
  bool (*read)(std::string_view text, T& value);
};

// A decimal integer from 0 to the largest int.
inline bool read_whole_number(std::string_view text, int& value) {
  return read_decimal(text, value) == NumberFault::none && value >= 0;
}

// A finite decimal number of seconds, 0 or more.
inline bool read_seconds(std::string_view text, double& value) {
  return read_finite(text, value) == NumberFault::none && value >= 0.0;
}

// Any text but the empty one.
inline bool read_path(std::string_view text, std::string& value) {
  value = text;
  return !text.empty();
}

inline constexpr ValueRule<int> whole_number{"a whole number >= 0", read_whole_number};
inline constexpr ValueRule<double> seconds{"seconds >= 0", read_seconds};
inline constexpr ValueRule<std::string> file_path{"a path", read_path};

// An option with a value that `rule` reads into `target`, shown in the help
// as `value_name`. Every occurrence is checked; with the TakeLast policy the
// last one counts.
template <class T>
CLI::Option* add_value_option(CLI::App& app, const std::string& name, const std::string& value_name,
                              const ValueRule<T>& rule, T& target, const std::string& help) {
  const auto check = [rule](std::string& text) {
    T scratch{};
    return rule.read(text, scratch) ? std::string()
                                    : "bad value '" + text + "': expected " + rule.expected;
  };
  return app
      .add_option_function<std::string>(
          name, [read = rule.read, &target](const std::string& text) { read(text, target); }, help)
      ->type_name(value_name)
      ->check(CLI::Validator(check, ""));
}

// A flag that cannot be turned off by a value: "--quiet=false" is refused,
// not read as false.
inline CLI::Option* add_flag_option(CLI::App& app, const std::string& name, bool& target,
                                    const std::string& help) {
  return app.add_flag(name, target, help)->disable_flag_override();
}

// ---------------------------------------------------------------- the command line

// Reports a bad command line in one line that starts with the program's
// name, "<program>: <what> (see --help)", in place of CLI11's two lines.
inline void name_program_in_errors(CLI::App& app, const std::string& program) {
  app.failure_message([program](const CLI::App*, const CLI::Error& error) {
    return program + ": " + error.what() + " (see --help)\n";
  });
}

// app.parse, with an argument that no option takes reported before any other
// fault. CLI11 checks values and required arguments first, which would make
// "wj2rv_feed_dump --bogus none.pcap" blame the capture rather than the option that
// does not exist. --help and --version (status 0) are thrown as they come.
inline void parse_unknown_first(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0 || app.remaining().empty()) throw;
    throw CLI::ExtrasError(app.remaining());
  }
}

// Parses the command line. --help and --version print on standard output and
// give status 0; a bad command line is reported on standard error and gives
// `usage_status`. Returns -1 when the run goes on.
inline int parse_command_line(CLI::App& app, int argc, char** argv, int usage_status = 2) {
  try {
    parse_unknown_first(app, argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : usage_status;
  }
  return -1;
}

}  // namespace wj::tools

#endif

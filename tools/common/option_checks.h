// Option checks the feed tools share. CLI11 alone reads integers in base 0
// ("010" is 8, "0x2714" is 10004, "-1" a huge count) and lets NaN and the
// infinities through its range checks; these checks take decimal numbers
// only, finite ones, in a range, and say which rule a value broke.
#ifndef WJ_TOOLS_OPTION_CHECKS_H
#define WJ_TOOLS_OPTION_CHECKS_H

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>

namespace wj::tools {

// A decimal integer from `min` to `max` (leading zeros allowed, no sign but a
// '-' where `min` is negative). The text is rewritten in its plain decimal
// form, so that CLI11's own conversion reads the same number: add it with
// transform(), not check(), which would not keep the rewrite.
template <class T>
CLI::Validator decimal_in(T min, T max) {
  const std::string range = std::to_string(min) + " to " + std::to_string(max);
  return CLI::Validator(
      [min, max, range](std::string& text) -> std::string {
        T value{};
        const char* const end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
        if (error == std::errc::result_out_of_range) return text + " is not in " + range;
        if (error != std::errc{} || stop != end) {
          return text + " is not a decimal integer (" + range + ")";
        }
        if (value < min || value > max) return text + " is not in " + range;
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
        const char* const end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        if (error == std::errc::result_out_of_range ||
            (error == std::errc{} && stop == end && !std::isfinite(value))) {
          return text + " is not a finite number (" + range + ")";
        }
        if (error != std::errc{} || stop != end) {
          return text + " is not a decimal number (" + range + ")";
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

// Parses the command line; a bad one is reported by CLI11 and exits with
// status 2 (--help and --version with 0). Returns -1 when the run goes on.
inline int parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  return -1;
}

}  // namespace wj::tools

#endif

// How every tool's --help reads: each option with the name of its value
// ("--sh-port PORT"), never CLI11's type tags (TEXT, UINT, "INT 1 to 65535"),
// and what CLI11 would put beside the name (bounds, default, the options it
// needs or excludes) said in words after the description. Descriptions and
// the footer are wrapped to 79 columns, an option's continuation lines under
// its description: help2man reads each option, and each paragraph, as one.
// The arguments come after the options, which puts them in the man page's
// OPTIONS section.
#ifndef WJ_TOOLS_COMMON_HELP_FORMAT_H
#define WJ_TOOLS_COMMON_HELP_FORMAT_H

#include <CLI/CLI.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wj::tools {

inline constexpr std::size_t help_width = 79;
inline constexpr std::size_t help_name_column = 30;

// `text` wrapped at spaces into lines of at most `width` characters (a
// longer word stands alone), each after the first led by `indent` spaces.
inline std::string wrap_help_text(std::string_view text, std::size_t indent, std::size_t width) {
  std::string out;
  std::size_t line = 0;  // characters of the current line's text
  const std::size_t room = width > indent ? width - indent : 1;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (word.empty()) continue;
    if (line > 0 && line + 1 + word.size() > room) {
      out += '\n';
      out.append(indent, ' ');
      line = 0;
    }
    if (line > 0) {
      out += ' ';
      ++line;
    }
    out += word;
    line += word.size();
  }
  return out;
}

class PlainHelpFormatter : public CLI::Formatter {
 public:
  PlainHelpFormatter() { label("Positionals", "Arguments"); }

  // The name and value on the left, at least two spaces, the description;
  // a left column too wide puts the description on the next line.
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    const std::string left = "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
    const std::string description = make_option_desc(opt);
    if (description.empty()) return left + "\n";
    std::string out = left;
    if (left.size() + 2 > help_name_column) {
      out += '\n';
      out.append(help_name_column, ' ');
    } else {
      out.append(help_name_column - left.size(), ' ');
    }
    return out + wrap_help_text(description, help_name_column, help_width) + "\n";
  }

  // The value's name alone: the text before CLI11's first ':'.
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (!opt->get_option_text().empty()) return " " + opt->get_option_text();
    if (opt->get_type_size() == 0 || opt->get_positional()) return {};
    const std::string full = opt->get_type_name();
    const std::string value = full.substr(0, full.find(':'));
    if (value.empty()) return {};
    return opt->get_expected_min() == 0 ? " [" + value + "]" : " " + value;
  }

  // The description, then in parentheses the bounds of its validators, its
  // default, and the options it needs or excludes.
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::vector<std::string> notes;
    const std::string full = opt->get_type_name();
    for (std::size_t at = full.find(':'); at != std::string::npos;) {
      const std::size_t next = full.find(':', at + 1);
      std::string bound = full.substr(at + 1, next == std::string::npos ? next : next - at - 1);
      for (const std::string_view tag : {"INT ", "NUMBER "}) {
        if (bound.rfind(tag, 0) == 0) bound.erase(0, tag.size());
      }
      // Bounds only: ExistingFile's "FILE", a set's "{a,b}" and the address
      // checks' names say no more than the value's name.
      if (bound.find_first_of("0123456789") != std::string::npos && bound.front() != '{')
        notes.push_back(bound);
      at = next;
    }
    if (!opt->get_default_str().empty()) notes.push_back("default " + opt->get_default_str());
    for (const CLI::Option* other : opt->get_needs()) notes.push_back("with " + other->get_name());
    for (const CLI::Option* other : opt->get_excludes()) {
      notes.push_back("not with " + other->get_name());
    }
    std::string text = opt->get_description();
    if (notes.empty()) return text;
    text += " (";
    for (std::size_t i = 0; i < notes.size(); ++i) text += (i == 0 ? "" : "; ") + notes[i];
    return text + ")";
  }

  // Each paragraph of the footer wrapped.
  std::string make_footer(const CLI::App* app) const override {
    const std::string footer = app->get_footer();
    if (footer.empty()) return {};
    std::string out;
    std::size_t at = 0;
    while (at <= footer.size()) {
      const std::size_t end = footer.find('\n', at);
      const std::string_view line = std::string_view(footer).substr(
          at, end == std::string::npos ? std::string::npos : end - at);
      out += wrap_help_text(line, 0, help_width) + "\n";
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }

  // The description, the usage line, the options, then the arguments: help2man
  // takes all that follows "Options:" for its OPTIONS section, the arguments
  // included.
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    return make_description(app) + make_usage(app, name) + make_groups(app, mode) +
           make_positionals(app) + make_subcommands(app, mode) + "\n" + make_footer(app);
  }

  std::string make_description(const CLI::App* app) const override {
    const std::string description = app->get_description();
    return description.empty() ? std::string() : wrap_help_text(description, 0, help_width) + "\n";
  }
};

// Gives `app` the tools' help layout.
inline void use_plain_help(CLI::App& app) { app.formatter(std::make_shared<PlainHelpFormatter>()); }

}  // namespace wj::tools

#endif

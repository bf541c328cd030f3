/*
 * Turns the text of a TOML model file into a ModelSpec, and a ModelSpec back into such text.
 * read_model loads the bytes and passes them to parse_model, which starts from the struct's
 * defaults, has a Reader check the keys and kinds of the tables it finds, and overwrites what the
 * file sets; the first problem throws ModelError. Both shock tables go through the same
 * Reader::shocks, and each keeps the file and line it came from for messages that arise later.
 * print_model writes the settings with explanations, in a form that parse_model accepts.
 */
#include "model/ModelSpec.hpp"

#include <toml++/toml.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace hhinc::model {

const char* profile_name(ShockProfile p) {
  switch (p) {
    case ShockProfile::factors: return "factors";
    case ShockProfile::year: return "year";
    case ShockProfile::constant: return "constant";
    case ShockProfile::periods: return "periods";
  }
  // Reached only by a value that is none of the enumerators. With no default case above, a
  // compiler can warn when a new profile has no name here.
  return "?";
}

ModelSpec ModelSpec::batch() {
  ModelSpec s;
  // Everything else comes from the member defaults. The 0 stands for the grid's last year, so a
  // default-constructed ModelSpec, whose tie list is empty, is not yet the batch model.
  s.eta.tie = {0};
  return s;
}

// A fixed rho counts as different whatever its value. Tie lists are compared entry by entry, so
// only "last" (0) matches the batch tie; the same year written as a number does not. Periods need
// no comparison, because both profiles must be factors.
bool ModelSpec::same_terms_as_batch() const {
  const ModelSpec b = batch();
  return fe_degree == b.fe_degree && random_growth == b.random_growth && !rho_fixed && !initial_variance &&
         eta.profile == ShockProfile::factors && eta.tie == b.eta.tie && ma_order == b.ma_order &&
         eps_age_degree == b.eps_age_degree && eps.profile == ShockProfile::factors && eps.tie.empty();
}

namespace {

// Reads one table strictly: every key must be known, every value of its kind.
class Reader {
public:
  Reader(const std::string& file) : file_(file) {}

  [[noreturn]] void fail(const toml::source_region& at, const std::string& what) const {
    const int line = static_cast<int>(at.begin.line);
    throw ModelError(line > 0 ? file_ + ":" + std::to_string(line) + ": " + what : file_ + ": " + what);
  }
  int line(const toml::node& n) const { return static_cast<int>(n.source().begin.line); }
  Origin origin(const toml::node& n) const { return {file_, line(n)}; }

  // A misspelt key stops the run here instead of silently leaving its setting at the default. The
  // prefix carries its own dot ("transitory.") and is empty for the top level; the known names
  // come out alphabetically because they sit in a std::set.
  void only_keys(const toml::table& t, const std::string& prefix, const std::set<std::string>& known) const {
    for (auto&& [k, v] : t) {
      if (known.count(std::string(k.str()))) continue;
      std::string list;
      for (const auto& n : known) list += (list.empty() ? "" : ", ") + n;
      fail(k.source(), "unknown setting " + prefix + std::string(k.str()) + " (known here: " + list + ")");
    }
  }
  // An absent table gives nullptr, and the caller then keeps its defaults. A key that is present
  // but holds something else is an error.
  const toml::table* table(const toml::table& t, const char* key) const {
    const toml::node* n = t.get(key);
    if (!n) return nullptr;
    if (!n->is_table()) fail(n->source(), std::string(key) + " must be a table ([" + key + "])");
    return n->as_table();
  }
  // Both limits are allowed values. A float is refused even when whole, so 2.0 does not pass for
  // 2. The width of the range picks the wording: 0 to 2 reads "0, 1 or 2", 0 to 4 reads "between 0
  // and 4".
  long whole(const toml::node& n, const std::string& name, long lo, long hi) const {
    if (!n.is_integer()) fail(n.source(), name + " must be a whole number");
    const long v = static_cast<long>(n.as_integer()->get());
    if (v < lo || v > hi)
      fail(n.source(), name + " is " + std::to_string(v) + "; it must be " +
                           (hi - lo == 1 ? std::to_string(lo) + " or " + std::to_string(hi)
                            : hi - lo == 2 ? std::to_string(lo) + ", " + std::to_string(lo + 1) + " or " + std::to_string(hi)
                                           : "between " + std::to_string(lo) + " and " + std::to_string(hi)));
    return v;
  }
  double real(const toml::node& n, const std::string& name) const {
    double v;
    // Whole numbers are accepted too, so rho = 1 means 1.0.
    if (n.is_integer()) v = static_cast<double>(n.as_integer()->get());
    else if (n.is_floating_point()) v = n.as_floating_point()->get();
    else fail(n.source(), name + " must be a number");
    // TOML can spell inf and nan as floats; neither gets past this point. A parameter is left
    // unbounded on one side by omitting that bound.
    if (!std::isfinite(v)) fail(n.source(), name + " must be a finite number");
    return v;
  }
  bool boolean(const toml::node& n, const std::string& name) const {
    if (!n.is_boolean()) fail(n.source(), name + " must be true or false");
    return n.as_boolean()->get();
  }

  ShockSpec shocks(const toml::table& t, const std::string& prefix) const {
    ShockSpec s;
    // The table's own line serves when the shocks key is absent; otherwise the key's line replaces
    // it below.
    s.origin = {file_, line(t)};
    if (const toml::node* n = t.get("shocks")) {
      s.origin.line = line(*n);
      if (!n->is_string()) fail(n->source(), prefix + "shocks must be a string");
      const std::string v = n->as_string()->get();
      if (v == "factors") s.profile = ShockProfile::factors;
      else if (v == "year") s.profile = ShockProfile::year;
      else if (v == "constant") s.profile = ShockProfile::constant;
      else if (v == "periods") s.profile = ShockProfile::periods;
      else fail(n->source(), prefix + "shocks is \"" + v + "\"; it must be factors, year, constant or periods");
    }
    // The profile must be settled first: periods is required with "periods" and refused with the
    // others, so that a list which would have no effect does not go unnoticed.
    const toml::node* periods = t.get("periods");
    if (s.profile == ShockProfile::periods) {
      if (!periods) fail(t.source(), prefix + "shocks = \"periods\" needs periods = [\"FIRST-LAST\", ...]");
      if (!periods->is_array() || periods->as_array()->empty())
        fail(periods->source(), prefix + "periods must be a list of \"FIRST-LAST\" year ranges");
      for (const toml::node& p : *periods->as_array()) {
        if (!p.is_string()) fail(p.source(), prefix + "periods: each period is a string \"FIRST-LAST\"");
        const std::string text = p.as_string()->get();
        int first = 0, last = 0;
        char dash = 0, extra = 0;
        std::istringstream in(text);
        // Extraction skips blanks, so "1980-1985" and "1980 - 1985" read alike: first = 1980, the
        // dash, last = 1985, and then nothing more may follow. "1980" alone ends before a dash and
        // becomes the one-year period 1980 to 1980. Each range is checked only by itself here, not
        // against its neighbours.
        if (!(in >> first)) fail(p.source(), prefix + "periods: \"" + text + "\" is not FIRST-LAST");
        if (in >> dash) {
          if (dash != '-' || !(in >> last) || (in >> extra)) fail(p.source(), prefix + "periods: \"" + text + "\" is not FIRST-LAST");
        } else {
          last = first;
        }
        if (last < first) fail(p.source(), prefix + "periods: \"" + text + "\" ends before it starts");
        s.periods.push_back({first, last});
      }
    } else if (periods) {
      fail(periods->source(), prefix + "periods is only for shocks = \"periods\"");
    }
    if (const toml::node* tie = t.get("tie")) {
      s.tie_origin = {file_, line(*tie)};
      if (!tie->is_array()) fail(tie->source(), prefix + "tie must be a list of years (or \"last\")");
      // A tie equates one year's sd with the year before's, which has meaning only where the
      // profile gives years their own sd.
      if (s.profile != ShockProfile::factors && s.profile != ShockProfile::year)
        fail(tie->source(), prefix + "tie is only for shocks = \"factors\" or \"year\"");
      for (const toml::node& y : *tie->as_array()) {
        // Calendar years are held to 1000..9999, so none can collide with the 0 that stands for
        // "last". Entries keep the order in which they were written.
        if (y.is_string() && y.as_string()->get() == "last") s.tie.push_back(0);
        else if (y.is_integer()) s.tie.push_back(static_cast<int>(whole(y, prefix + "tie", 1000, 9999)));
        else fail(y.source(), prefix + "tie: each entry is a calendar year or \"last\"");
      }
    }
    return s;
  }

private:
  std::string file_;
};

}  // namespace

ModelSpec parse_model(std::string_view text, const std::string& file) {
  toml::table root;
  try {
    root = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    // Syntax errors are turned into ModelError with the same file:line form as the Reader's, so
    // callers have one type to catch.
    const int line = static_cast<int>(e.source().begin.line);
    throw ModelError(file + ":" + std::to_string(line) + ": " + std::string(e.description()));
  }
  const Reader r(file);
  ModelSpec s;
  s.source = file;
  s.eta.tie.clear();
  r.only_keys(root, "", {"fixed_effect", "random_growth", "persistent", "transitory", "parameters"});

  if (const toml::table* t = r.table(root, "fixed_effect")) {
    r.only_keys(*t, "fixed_effect.", {"degree"});
    if (const toml::node* n = t->get("degree")) s.fe_degree = static_cast<int>(r.whole(*n, "fixed_effect.degree", 0, 4));
  }
  if (const toml::table* t = r.table(root, "random_growth")) {
    r.only_keys(*t, "random_growth.", {"enabled"});
    if (const toml::node* n = t->get("enabled")) s.random_growth = r.boolean(*n, "random_growth.enabled");
  }
  if (const toml::table* t = r.table(root, "persistent")) {
    r.only_keys(*t, "persistent.", {"rho", "initial_variance", "shocks", "periods", "tie"});
    if (const toml::node* n = t->get("rho")) {
      if (n->is_string()) {
        // The word "free" leaves rho_fixed empty, which is what marks rho as estimated. A number
        // is only required to be finite; its size is not limited here.
        if (n->as_string()->get() != "free") r.fail(n->source(), "persistent.rho must be \"free\" or a number (1 is a random walk)");
      } else {
        s.rho_fixed = r.real(*n, "persistent.rho");
      }
    }
    if (const toml::node* n = t->get("initial_variance")) s.initial_variance = r.boolean(*n, "persistent.initial_variance");
    // This replaces eta as a whole, so a [persistent] table without a tie key has no tied years.
    // Only a file with no such table gets the batch tie below.
    s.eta = r.shocks(*t, "persistent.");
  } else {
    s.eta.tie = {0};
  }
  if (const toml::table* t = r.table(root, "transitory")) {
    r.only_keys(*t, "transitory.", {"ma_order", "age_degree", "shocks", "periods", "tie"});
    if (const toml::node* n = t->get("ma_order")) s.ma_order = static_cast<int>(r.whole(*n, "transitory.ma_order", 0, 2));
    if (const toml::node* n = t->get("age_degree")) s.eps_age_degree = static_cast<int>(r.whole(*n, "transitory.age_degree", 0, 2));
    s.eps = r.shocks(*t, "transitory.");
  }
  if (const toml::table* t = r.table(root, "parameters")) {
    // The names are taken as they stand, since which parameters exist depends on the grid as well.
    // The origin stored with each rule lets the layout name the line of one that fits nothing.
    for (auto&& [k, v] : *t) {
      const std::string name(k.str());
      if (!v.is_table()) r.fail(k.source(), "parameters." + name + " must be a table ([parameters." + name + "])");
      const toml::table& pt = *v.as_table();
      r.only_keys(pt, "parameters." + name + ".", {"start", "fixed", "lower", "upper"});
      ParameterRule rule;
      rule.origin = {file, static_cast<int>(k.source().begin.line)};
      // An absent key stays nullopt, which keeps "not set" apart from a value of 0.
      auto get = [&](const char* key) -> std::optional<double> {
        if (const toml::node* n = pt.get(key)) return r.real(*n, "parameters." + name + "." + key);
        return std::nullopt;
      };
      rule.start = get("start");
      rule.fixed = get("fixed");
      rule.lower = get("lower");
      rule.upper = get("upper");
      if (rule.fixed && (rule.start || rule.lower || rule.upper))
        r.fail(k.source(), "parameters." + name + ": a fixed parameter takes no start or bounds");
      // Equal bounds are refused as well: lower = 0 with upper = 0 fails, and holding a value is
      // what fixed is for.
      if (rule.lower && rule.upper && !(*rule.lower < *rule.upper))
        r.fail(k.source(), "parameters." + name + ": lower must be below upper");
      // The bounds themselves are allowed as starts: with lower = -1, a start of -1 passes and
      // -1.5 fails. A start without bounds is not tested.
      if (rule.start && ((rule.lower && *rule.start < *rule.lower) || (rule.upper && *rule.start > *rule.upper)))
        r.fail(k.source(), "parameters." + name + ": the start lies outside the bounds");
      s.rules[name] = rule;
    }
  }
  return s;
}

// The file is read in binary so that the parser sees its bytes unchanged. An empty file is no
// error: it parses to the batch model's terms.
ModelSpec read_model(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ModelError(path + ": cannot read the model file");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw ModelError(path + ": cannot read the model file");
  return parse_model(text.str(), path);
}

namespace {
std::string shocks_text(const ShockSpec& s, const char* what) {
  std::string out = "shocks = \"" + std::string(profile_name(s.profile)) + "\"";
  out += "    # factors | year | constant | periods: how the " + std::string(what) + " shock's sd moves\n";
  if (s.profile == ShockProfile::periods) {
    out += "periods = [";
    for (std::size_t i = 0; i < s.periods.size(); ++i)
      out += (i ? ", \"" : "\"") + std::to_string(s.periods[i].first) + "-" + std::to_string(s.periods[i].last) + "\"";
    out += "]\n";
  }
  // An empty list is left out. Reading the text back still gives no ties, because print_model
  // always writes the table this belongs to.
  if (!s.tie.empty()) {
    out += "tie = [";
    for (std::size_t i = 0; i < s.tie.size(); ++i) out += (i ? ", " : "") + (s.tie[i] == 0 ? std::string("\"last\"") : std::to_string(s.tie[i]));
    out += "]    # years whose sd is the year before's: the moments cannot tell them apart\n";
  }
  return out;
}
std::string number(double v) {
  std::ostringstream o;
  // Seventeen significant digits are enough for a double to read back as exactly the same value,
  // at the price of texts such as 0.10000000000000001 for 0.1.
  o.precision(17);
  o << v;
  std::string t = o.str();
  // A whole value prints without a point, so 1 becomes "1.0" and stays a TOML float. Text with an
  // exponent, such as 1e+20, is a float already, and the n catches inf and nan.
  if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
  return t;
}
}  // namespace

std::string print_model(const ModelSpec& s) {
  std::string out =
      "# A model of log income for hhinc (--model FILE). Every setting is optional; left out,\n"
      "# it takes the value shown for the batch model.\n\n";
  out += "[fixed_effect]\ndegree = " + std::to_string(s.fe_degree) +
         "    # the sd is b0 (1 + b1 t + ... + bd t^d), t = years since the first year: 0..4\n\n";
  out += "[random_growth]\nenabled = " + std::string(s.random_growth ? "true" : "false") +
         "    # an individual slope in age: its variance vph and covariance covph with the fixed effect\n\n";
  out += "[persistent]\nrho = " + (s.rho_fixed ? number(*s.rho_fixed) : std::string("\"free\"")) +
         "    # AR(1) coefficient: \"free\", or a number to fix it (1 is a random walk)\n";
  out += "initial_variance = " + std::string(s.initial_variance ? "true" : "false") +
         "    # a variance at entry (age cell 1), vz0\n";
  out += shocks_text(s.eta, "persistent") + "\n";
  out += "[transitory]\nma_order = " + std::to_string(s.ma_order) + "    # MA(q): 0, 1 or 2\n";
  out += "age_degree = " + std::to_string(s.eps_age_degree) +
         "    # an age polynomial in the transitory variance: 0 (none), 1 or 2\n";
  out += shocks_text(s.eps, "transitory");
  // The map yields the rules in name order, and only the values that are set are written. A fixed
  // rule thus prints alone, as the parser demands.
  for (const auto& [name, r] : s.rules) {
    out += "\n[parameters." + name + "]\n";
    if (r.fixed) out += "fixed = " + number(*r.fixed) + "\n";
    if (r.start) out += "start = " + number(*r.start) + "\n";
    if (r.lower) out += "lower = " + number(*r.lower) + "\n";
    if (r.upper) out += "upper = " + number(*r.upper) + "\n";
  }
  // The sample rules are commented out, so the printed text still parses to a model without rules.
  if (s.rules.empty())
    out += "\n# Rules for single parameters, by name (see the layout hhinc prints):\n"
           "# [parameters.rho]\n# lower = -1.0\n# upper = 1.0\n# [parameters.theta2]\n# fixed = 0.0\n";
  return out;
}

}  // namespace hhinc::model

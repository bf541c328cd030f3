#pragma once
// A model of log income as a person writes it: which terms it has, how each shock's sd
// moves over the years, and rules for single parameters. Read from a TOML file; the
// batch model is one such file (`hhinc --print-model`). Knows nothing of a grid: the
// layout (model/Layout.hpp) joins the two and checks what needs both.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hhinc::model {

// A model file that cannot be used: the message names the file, the line and what is
// wrong ("model.toml:7: transitory.ma_order is 3; it must be 0, 1 or 2").
class ModelError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Where a setting stood in its file, for messages that arise later (0: not from a file).
struct Origin {
  std::string file;
  int line = 0;
  std::string where() const { return line > 0 ? file + ":" + std::to_string(line) : file; }
};

enum class ShockProfile {
  factors,   // a level (the first year's sd) times a factor for every later year
  year,      // one sd for every year
  constant,  // one sd for all years
  periods,   // one sd for each listed period of years
};
const char* profile_name(ShockProfile p);

struct Period {
  int first, last;  // calendar years, inclusive
};

struct ShockSpec {
  ShockProfile profile = ShockProfile::factors;
  std::vector<Period> periods;  // with ShockProfile::periods
  // Years whose sd equals the year before's (the moments cannot tell them apart);
  // 0 stands for the grid's last year.
  std::vector<int> tie;
  Origin origin, tie_origin;
};

struct ParameterRule {
  std::optional<double> start, fixed, lower, upper;
  Origin origin;
};

struct ModelSpec {
  int fe_degree = 4;            // year polynomial of the fixed effect's sd, 0..4
  bool random_growth = false;   // an individual slope in age: vph and covph
  std::optional<double> rho_fixed;  // none: rho is estimated (1 is a random walk)
  bool initial_variance = false;    // a persistent variance at entry, vz0
  ShockSpec eta;                    // the persistent shock's sd
  int ma_order = 2;                 // transitory MA(q), 0..2
  int eps_age_degree = 0;           // age polynomial in the transitory variance, 0..2
  ShockSpec eps;                    // the transitory shock's sd
  std::map<std::string, ParameterRule> rules;  // by parameter name
  std::string source;                           // the file it came from ("" for built in)

  // The batch run's model: quartic fixed effect, AR(1) and MA(2) with year factors, the
  // persistent factor of the last year tied to the year before's.
  static ModelSpec batch();
  // The terms and profiles of the batch model (rules aside).
  bool same_terms_as_batch() const;
};

// Parses a model file's text; `file` names it in messages. Throws ModelError.
ModelSpec parse_model(std::string_view text, const std::string& file);
// Reads and parses a file. Throws ModelError (also when it cannot be read).
ModelSpec read_model(const std::string& path);
// The model as a file a person can edit, with a comment on every setting.
std::string print_model(const ModelSpec& model_spec);

}  // namespace hhinc::model

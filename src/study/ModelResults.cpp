/*
 * Writes an estimate out as the study's result files. write_model_results evaluates the model once
 * at x, which gives the fitted moments and the profiles by year and age, and the files draw on
 * those, on the data and on x itself. model_result_names lists the same file names without
 * writing, so the two must change together: a file added to one needs its name at the same place
 * in the other. Years, age cells and lags come from the layout's grid, so the data must hold one
 * value per moment of that grid, in the grid's order.
 */
#include "study/ModelResults.hpp"

#include <cmath>
#include <cstdio>

#include "Parameters.hpp"
#include "Procedures.hpp"
#include "model/GeneralModel.hpp"
#include "platform/Channels.hpp"
#include "platform/NumberFormat.hpp"

namespace hhinc::study {

namespace fs = std::filesystem;

namespace {

// Paired by position with scalar_values in write_model_results; a name inserted here without its
// value there shifts every later file.
const char* const scalars[] = {"rho", "theta1", "theta2", "omega", "covph", "vph", "varalpha", "vareta",
                               "b0", "b1", "b2", "b3", "b4"};

// Seventeen significant digits bring the same double back when the text is read. The longest
// finite result, such as -1.7976931348623157e+308, takes 24 characters, so 40 is enough.
std::string g17(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

}  // namespace

std::vector<std::string> model_result_names(const core::Grid& grid) {
  std::vector<std::string> n;
  for (const char* s : scalars) n.push_back(std::string(s) + ".txt");
  for (const char* v : {"vareps_vec", "veta", "vfe", "vepsage", "vepsyear", "veps", "Vy", "Vz", "Vu", "dataVy",
                        "dbscalepers", "pi", "phi", "dbscalefe"})
    n.push_back(std::string(v) + ".txt");
  // Lag 0 is left out because Vy and dataVy hold it. A largest lag of 2 gives COVy1, dataCOVy1,
  // COVy2, dataCOVy2.
  for (int l = 1; l <= grid.max_lag(); ++l) {
    n.push_back("COVy" + std::to_string(l) + ".txt");
    n.push_back("dataCOVy" + std::to_string(l) + ".txt");
  }
  for (const char* c : {"estimates.csv", "profiles.csv", "moments.csv"}) n.push_back(c);
  return n;
}

void write_model_results(const fs::path& dir, const model::Layout& L, std::span<const double> x,
                         const core::MomentSet& data) {
  const core::Grid& g = L.grid();
  const int A = g.ages(), Y = g.years();
  std::vector<double> mu(g.moments());
  model::GeneralProfiles prof;
  model::model_moments(L, x, mu, &prof);
  // A negative index marks a parameter the layout does not have; it counts as 0, so its file is
  // still written.
  auto at = [&](int i) { return i >= 0 ? x[static_cast<std::size_t>(i)] : 0.0; };

  // Both writers use the same channel number, so one file is finished before the next is opened.
  auto write_text = [&](const std::string& name, const std::string& text) {
    OutputChannel out(param::output_channel, (dir / name).string());
    out.write(text);
    out.close();
  };
  auto write_matrix = [&](const std::string& name, int rows, int cols, const std::vector<double>& m) {
    OutputChannel out(param::output_channel, (dir / name).string());
    writematrix(out, rows, cols, m.data());
  };

  // The scalar files hold plain means over the years: vfe of 0.1, 0.2 and 0.3 gives a varalpha of
  // 0.2.
  double varalpha = 0, vareta = 0, meps = 0;
  for (int y = 0; y < Y; ++y) {
    varalpha += prof.vfe[static_cast<std::size_t>(y)];
    vareta += prof.veta[static_cast<std::size_t>(y)];
    meps += prof.vepsyear[static_cast<std::size_t>(y)];
  }
  varalpha /= Y;
  vareta /= Y;
  meps /= Y;
  // Same order as scalars. The fourth value, omega, is a constant 0 and not a parameter of the
  // layout.
  const double scalar_values[] = {at(L.rho),   at(L.theta[1]), at(L.theta[2]), 0.0, at(L.covph), at(L.vph),
                                  varalpha,    vareta,         at(L.b[0]),     at(L.b[1]), at(L.b[2]), at(L.b[3]),
                                  at(L.b[4])};
  for (std::size_t i = 0; i < std::size(scalars); ++i)
    write_text(std::string(scalars[i]) + ".txt", format::scalar24(scalar_values[i]) + "\n");

  // Each age cell's own part is added to the mean of the year parts: a mean of 0.05 and an age
  // part of 0.02 give 0.07.
  std::vector<double> by_age(static_cast<std::size_t>(A)), cube(static_cast<std::size_t>(A * Y));
  for (int a = 0; a < A; ++a) by_age[static_cast<std::size_t>(a)] = meps + prof.vepsage[static_cast<std::size_t>(a)];
  write_matrix("vareps_vec.txt", A, 1, by_age);
  write_matrix("veta.txt", Y, 1, prof.veta);
  write_matrix("vfe.txt", Y, 1, prof.vfe);
  write_matrix("vepsage.txt", A, 1, prof.vepsage);
  write_matrix("vepsyear.txt", Y, 1, prof.vepsyear);
  // Ages run fastest: with 3 age cells, year 2 and age 1 land at position 3. The buffer is shared
  // between calls, which works because each call overwrites every cell and returns a copy.
  auto fill_cube = [&](auto value) {
    for (int y = 1; y <= Y; ++y)
      for (int a = 1; a <= A; ++a) cube[static_cast<std::size_t>((y - 1) * A + a - 1)] = value(a, y);
    return cube;
  };
  write_matrix("veps.txt", A, Y, fill_cube([&](int a, int y) {
                 return prof.vepsyear[static_cast<std::size_t>(y - 1)] + prof.vepsage[static_cast<std::size_t>(a - 1)];
               }));
  // Cells for which the grid has no moment become 0, so the matrices keep their full shape;
  // moments.csv lists only the moments that exist.
  auto moment = [&](const std::vector<double>& v, int a, int y, int l) {
    const long k = g.index(a, y, l);
    return k >= 0 ? v[static_cast<std::size_t>(k)] : 0.0;
  };
  write_matrix("Vy.txt", A, Y, fill_cube([&](int a, int y) { return moment(mu, a, y, 0); }));
  write_matrix("Vz.txt", A, Y, fill_cube([&](int a, int y) { return prof.vz_at(a, y); }));
  write_matrix("Vu.txt", A, Y, fill_cube([&](int a, int y) { return prof.vu_at(a, y); }));
  write_matrix("dataVy.txt", A, Y, fill_cube([&](int a, int y) { return moment(data.value, a, y, 0); }));
  const std::vector<double> ones(static_cast<std::size_t>(Y), 1.0);
  write_matrix("dbscalepers.txt", Y, 1, ones);
  // Factors of the shock sds relative to the first year, whatever the profile.
  auto factors = [&](const model::ShockIndex& ix) {
    std::vector<double> f(static_cast<std::size_t>(Y));
    auto sd = [&](int y) {
      const double level = at(ix.level[static_cast<std::size_t>(y)]);
      const int fi = ix.factor[static_cast<std::size_t>(y)];
      return fi >= 0 ? level * at(fi) : level;
    };
    // The first year is 1 by definition. A later year with a factor parameter reports it as it is;
    // one without reports its sd over the first year's, so 0.3 against 0.2 gives 1.5. The product
    // with a factor inside sd is therefore reached only for year 1.
    for (int y = 1; y <= Y; ++y) {
      const int fi = ix.factor[static_cast<std::size_t>(y)];
      f[static_cast<std::size_t>(y - 1)] = y == 1 ? 1.0 : fi >= 0 ? at(fi) : sd(y) / sd(1);
    }
    return f;
  };
  write_matrix("pi.txt", Y, 1, factors(L.eps));
  write_matrix("phi.txt", Y, 1, factors(L.eta));
  write_matrix("dbscalefe.txt", Y, 1, ones);
  for (int l = 1; l <= g.max_lag(); ++l) {
    write_matrix("COVy" + std::to_string(l) + ".txt", A, Y, fill_cube([&](int a, int y) { return moment(mu, a, y, l); }));
    write_matrix("dataCOVy" + std::to_string(l) + ".txt", A, Y,
                 fill_cube([&](int a, int y) { return moment(data.value, a, y, l); }));
  }

  std::string est = "parameter,value,fixed,lower,upper\n";
  // x is in the layout's parameter order, so the same i picks the value and its name and bounds.
  for (std::size_t i = 0; i < L.size(); ++i) {
    const model::Parameter& p = L.parameters()[i];
    est += p.name + "," + g17(x[i]) + "," + (p.fixed ? "1" : "0") + "," + g17(p.lower) + "," + g17(p.upper) + "\n";
  }
  write_text("estimates.csv", est);
  std::string pr = "year,age,vfe,veta,vepsyear,vepsage,vz,vu,vy\n";
  for (int y = 1; y <= Y; ++y)
    for (int a = 1; a <= A; ++a)
      pr += std::to_string(g.first_year() + y - 1) + "," + std::to_string(g.first_age() + a - 1) + "," +
            g17(prof.vfe[static_cast<std::size_t>(y - 1)]) + "," + g17(prof.veta[static_cast<std::size_t>(y - 1)]) + "," +
            g17(prof.vepsyear[static_cast<std::size_t>(y - 1)]) + "," +
            g17(prof.vepsage[static_cast<std::size_t>(a - 1)]) + "," + g17(prof.vz_at(a, y)) + "," +
            g17(prof.vu_at(a, y)) + "," + g17(moment(mu, a, y, 0)) + "\n";
  write_text("profiles.csv", pr);
  std::string mo = "year,age,lag,count,data,model,residual\n";
  // Goes through the moments by position, which mu, the data and the labels share. Labels count
  // years and cells from 1, hence the - 1; the residual is data minus model.
  for (std::size_t k = 0; k < g.moments(); ++k) {
    const core::MomentLabel& lb = g.label(k);
    mo += std::to_string(g.first_year() + lb.y - 1) + "," + std::to_string(g.first_age() + lb.cell - 1) + "," +
          std::to_string(lb.lag) + "," + std::to_string(data.count[k]) + "," + g17(data.value[k]) + "," + g17(mu[k]) +
          "," + g17(data.value[k] - mu[k]) + "\n";
  }
  write_text("moments.csv", mo);
}

}  // namespace hhinc::study

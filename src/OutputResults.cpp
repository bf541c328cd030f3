/*
 * Pairs each result file with its shape and a getter in one table, then walks the table and writes
 * the files through it. A getter receives the ResultSource only when its file is written, so the
 * table holds no pointer into any estimate and serves repeated calls. Scalars and matrices take
 * separate branches: a scalar is formatted here, a matrix goes to writematrix column-major.
 */
#include "OutputResults.hpp"

#include <string>

#include "Procedures.hpp"
#include "platform/Channels.hpp"
#include "platform/NumberFormat.hpp"

namespace hhinc {

namespace {

using Src = const ResultSource&;

ResultFile scalar(const char* name, double Components::*member) {
  return {name, true, 1, 1, [member](Src s) { return &(s.components.*member); }};
}

template <int N1, int N2>
ResultFile matrix(const char* name, FArray<double, N1, N2> Components::*member) {
  return {name, false, N1, N2, [member](Src s) { return (s.components.*member).data(); }};
}

std::vector<ResultFile> make_table() {
  using C = Components;
  const int ages = param::nages, years = param::nyears;
  std::vector<ResultFile> t = {
      scalar("rho.txt", &C::rho),
      scalar("theta1.txt", &C::theta1),
      scalar("theta2.txt", &C::theta2),
      scalar("omega.txt", &C::omega),
      scalar("covph.txt", &C::covph),
      scalar("vph.txt", &C::vph),
      scalar("varalpha.txt", &C::varalpha),
      scalar("vareta.txt", &C::vareta),
      matrix("vareps_vec.txt", &C::vareps_vec),
      matrix("veta.txt", &C::veta),
      matrix("vfe.txt", &C::vfe),
      matrix("vepsage.txt", &C::vepsage),
      matrix("vepsyear.txt", &C::vepsyear),
      matrix("veps.txt", &C::veps),
      {"Vy.txt", false, ages, years, [](Src s) { return s.model.moments.plane(0); }},
      {"Vz.txt", false, ages, years, [](Src s) { return s.model.vz.data(); }},
      {"Vu.txt", false, ages, years, [](Src s) { return s.model.vu.data(); }},
      {"dataVy.txt", false, ages, years, [](Src s) { return s.data.plane(0); }},
      matrix("dbscalepers.txt", &C::dbscalepers),
      scalar("b0.txt", &C::b0),
      scalar("b1.txt", &C::b1),
      scalar("b2.txt", &C::b2),
      scalar("b3.txt", &C::b3),
      scalar("b4.txt", &C::b4),
      matrix("pi.txt", &C::pi),
      matrix("phi.txt", &C::phi),
      matrix("dbscalefe.txt", &C::dbscalefe),
  };
  // Lag 0 is left out because Vy.txt and dataVy.txt already hold it. The 27 entries above plus two
  // files for each of 25 lags make 77.
  for (int l = 1; l <= param::nlags; ++l) {
    const std::string lag = std::to_string(l) + ".txt";
    // The lag is captured by value, since the getter outlives the loop variable.
    t.push_back({"COVy" + lag, false, ages, years, [l](Src s) { return s.model.moments.plane(l); }});
    t.push_back({"dataCOVy" + lag, false, ages, years, [l](Src s) { return s.data.plane(l); }});
  }
  return t;
}

}  // namespace

const std::vector<ResultFile>& result_files() {
  // Built on the first call and kept for the life of the program; the language makes this
  // initialisation thread-safe.
  static const std::vector<ResultFile> table = make_table();
  return table;
}

void outputresults(const std::filesystem::path& outputdir, const ResultSource& results) {
  for (const ResultFile& f : result_files()) {
    OutputChannel out(param::output_channel, (outputdir / f.name).string());
    if (f.scalar) {
      out.write(format::scalar24(*f.values(results)) + "\n");
      // Only this branch closes the channel, since writematrix closes it itself.
      out.close();
    } else {
      writematrix(out, f.rows, f.columns, f.values(results));
    }
  }
}

}  // namespace hhinc

#include "OutputResults.hpp"

#include <string>
#include <vector>

#include "Globals.hpp"
#include "Procedures.hpp"
#include "platform/Channels.hpp"
#include "platform/NumberFormat.hpp"

namespace hhinc {

namespace {

constexpr int unit = param::output_channel;

std::string path(const std::string& name) { return std::string(param::outputdir) + name; }

void scalar(const char* name, double v) {
  OutputChannel& out = channels::open_output(unit, path(name));
  out.write(format::scalar24(v) + "\n");
  channels::close(unit);
}

void matrix(const std::string& name, int rows, int columns, const double* values) {
  channels::open_output(unit, path(name));
  writematrix(unit, rows, columns, values);
}

}  // namespace

void outputresults() {
  scalar("rho.txt", g.rho);
  scalar("theta1.txt", g.theta1);
  scalar("theta2.txt", g.theta2);
  scalar("omega.txt", g.omega);
  scalar("covph.txt", g.covph);
  scalar("vph.txt", g.vph);
  scalar("varalpha.txt", g.varalpha);
  scalar("vareta.txt", g.vareta);
  matrix("vareps_vec.txt", nages, 1, g.vareps_vec.data());
  matrix("veta.txt", nyears, 1, g.veta.data());
  matrix("vfe.txt", nyears, 1, g.vfe.data());
  matrix("vepsage.txt", nages, 1, g.vepsage.data());
  matrix("vepsyear.txt", nyears, 1, g.vepsyear.data());
  matrix("veps.txt", nages, nyears, g.veps.data());
  matrix("Vy.txt", nages, nyears, g.vy.data());
  matrix("Vz.txt", nages, nyears, g.vz.data());
  matrix("Vu.txt", nages, nyears, g.vu.data());
  matrix("dataVy.txt", nages, nyears, g.datavy.data());
  matrix("dbscalepers.txt", nyears, 1, g.dbscale.data());
  scalar("b0.txt", g.b0);
  scalar("b1.txt", g.b1);
  scalar("b2.txt", g.b2);
  scalar("b3.txt", g.b3);
  scalar("b4.txt", g.b4);
  matrix("pi.txt", nyears, 1, g.pi.data());
  matrix("phi.txt", nyears, 1, g.phi.data());
  g.dbscale.fill(1.0);
  matrix("dbscalefe.txt", nyears, 1, g.dbscale.data());
  for (int l = 1; l <= nlags; ++l) {
    const std::string lag = std::to_string(l) + ".txt";
    matrix("COVy" + lag, nages, nyears, g.covy.plane(l));
    matrix("dataCOVy" + lag, nages, nyears, g.datacovy.plane(l));
  }
}

}  // namespace hhinc

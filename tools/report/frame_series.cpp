#include "tools/report/frame_series.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "tools/engine/tool_error.h"

namespace tessaro::report {

std::vector<double> framePowers(const std::vector<float>& x, std::size_t validSamples) {
    std::vector<double> p(x.size() / kFrame, 0.0);
    for (std::size_t f = 0; f < p.size(); ++f) {
        if ((f + 1) * kFrame > validSamples) {
            p[f] = std::nan("");
            continue;
        }
        double sum = 0.0;
        for (int i = 0; i < kFrame; ++i) {
            const double v = x[f * kFrame + static_cast<std::size_t>(i)];
            sum += v * v;
        }
        p[f] = sum / kFrame;
    }
    return p;
}

double powerDb(double power) { return 10.0 * std::log10(std::max(power, 1e-20)); }

void writeSeriesCsv(const std::string& path, const FrameSeries& series) {
    std::ofstream out(path);
    if (!out) throw tools::failure("cannot write '" + path + "'");
    out << "time_s,kind,mic0_dbfs";
    for (const SeriesColumn& c : series.outputs) out << ',' << c.label << "_dbfs," << c.label << "_erle_db";
    out << '\n';
    char cell[32];
    for (std::size_t f = 0; f < series.microphone.size(); ++f) {
        std::snprintf(cell, sizeof cell, "%.3f", (f + 0.5) * kFrame / series.rate);
        out << cell << ',' << (f < series.kind.size() ? series.kind[f] : "") << ',';
        std::snprintf(cell, sizeof cell, "%.2f", powerDb(series.microphone[f]));
        out << cell;
        for (const SeriesColumn& c : series.outputs) {
            const double o = f < c.level.size() ? c.level[f] : std::nan("");
            out << ',';
            if (!std::isnan(o)) {
                std::snprintf(cell, sizeof cell, "%.2f", powerDb(o));
                out << cell;
            }
            out << ',';
            if (!std::isnan(o) && f < series.echoFrame.size() && series.echoFrame[f]) {
                std::snprintf(cell, sizeof cell, "%.2f", powerDb(series.microphone[f]) - powerDb(o));
                out << cell;
            }
        }
        out << '\n';
    }
    if (!out) throw tools::failure("cannot write '" + path + "'");
}

double activeLevelDb(const std::vector<double>& powers, const std::vector<bool>& selected) {
    double peak = 0.0;
    for (std::size_t f = 0; f < powers.size(); ++f) {
        if (std::isnan(powers[f])) continue;
        if (selected.empty() || (f < selected.size() && selected[f])) peak = std::max(peak, powers[f]);
    }
    if (peak <= 0.0) return std::nan("");
    double sum = 0.0;
    int count = 0;
    for (std::size_t f = 0; f < powers.size(); ++f) {
        if (std::isnan(powers[f]) || (!selected.empty() && !(f < selected.size() && selected[f]))) continue;
        if (powers[f] > peak * 1e-4) {
            sum += powers[f];
            ++count;
        }
    }
    return powerDb(sum / count);
}

}  // namespace tessaro::report

/*
 * Checks that the bandwidth weights of a consensus are consistent and balance the load between the
 * guard, middle and exit positions. networkstatus_verify_bw_weights reads the weights, tests their
 * fixed relations while they are still on the integer scale, then divides them and adds up the
 * routers' raw and weighted bandwidth by class. The raw sums select one case, and a case_checker
 * tests the weighted totals against that case's conditions. The result is 1 only when both the
 * fixed relations and the case hold; failed conditions are logged as they are found.
 */
#include "or/nodelist/bwweights.h"

#include <cinttypes>
#include <cmath>
#include <string>

#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/routerstatus_st.h"

namespace
{

/* The weights, already divided by the scale where the classing uses them. */
struct weights_t {
    double Wgg, Wgm, Wgd, Wmg, Wmm, Wme, Wmd, Weg, Wem, Wee, Wed;
};

/* The bandwidth sums of the classes. */
struct sums_t {
    // Each counted router adds its raw bandwidth to exactly one of G, M, E and D and also to T, so
    // T = G + M + E + D. The doubles hold weighted bandwidth by position, where one router can add
    // to several.
    int64_t G = 0, M = 0, E = 0, D = 0, T = 0;
    double Gtotal = 0, Mtotal = 0, Etotal = 0;
};

/* Logs one failed condition of a case and marks the weights invalid. */
class case_checker
{
  public:
    case_checker(const char *name, const sums_t &s, const weights_t &w) : name_(name), s_(s), w_(w)
    {
    }
    /* a ≈ b: within the balance tolerance of the larger one. */
    void near(double a, double b, const char *relation)
    {
        // The tolerance is relative: 900 against 1000 passes only if 100 is at most the tolerance
        // times 1000. Two zero totals pass, as 0 > 0 is false.
        if (std::fabs(a - b) > BW_WEIGHT_BALANCE_TOLERANCE * std::fmax(a, b))
            fail(relation, a, b);
    }
    // relation is a format string that must take exactly two doubles.
    void fail(const char *relation, double a, double b)
    {
        char rel[128];
        mox_snprintf(rel, sizeof(rel), relation, a, b);
        report(rel);
    }
    // Here relation must take one double and then a PRId64, which is filled with the integer sum
    // T.
    void fail_t(const char *relation, double a)
    {
        char rel[128];
        mox_snprintf(rel, sizeof(rel), relation, a, s_.T);
        report(rel);
    }
    bool valid() const { return valid_; }
    const char *name() const { return name_; }

  private:
    void report(const char *rel)
    {
        log_warn(LD_DIR,
                 "Bw Weight Failure for %s: %s. G=%" PRId64 " M=%" PRId64 " E=%" PRId64
                 " D=%" PRId64 " T=%" PRId64 ". Wgg=%f Wgd=%f Wmg=%f Wme=%f Wmd=%f Wee=%f Wed=%f",
                 name_, rel, s_.G, s_.M, s_.E, s_.D, s_.T, w_.Wgg, w_.Wgd, w_.Wmg, w_.Wme, w_.Wmd,
                 w_.Wee, w_.Wed);
        valid_ = false;
    }
    const char *name_;
    // References, not copies: the sums and weights must outlive the checker.
    const sums_t &s_;
    const weights_t &w_;
    bool valid_ = true;
};

/* The three-way balance of cases 1, 2b (balanced) and 3b. */
void check_all_balanced(case_checker &c, const sums_t &s)
{
    c.near(s.Etotal, s.Mtotal, "Etotal %f != Mtotal %f");
    c.near(s.Etotal, s.Gtotal, "Etotal %f != Gtotal %f");
    c.near(s.Mtotal, s.Gtotal, "Mtotal %f != Gtotal %f");
}

/* The sums that must hold whatever the case. True when all of them do. */
bool check_sums(const weights_t &w, int64_t scale)
{
    // No early return, so one run logs every broken relation. Weights that should be equal may
    // differ by 1, which leaves room for integer rounding; sums get a tolerance proportional to
    // the scale.
    bool ok = true;
    const double sc = (double)scale;
    const double tol = BW_WEIGHT_SUM_TOLERANCE * sc;
    if (std::fabs(w.Wmm - sc) > 1) {
        log_warn(LD_BUG, "Wmm=%f != %" PRId64, w.Wmm, scale);
        ok = false;
    }
    if (std::fabs(w.Wem - w.Wee) > 1) {
        log_warn(LD_BUG, "Wem=%f != Wee=%f", w.Wem, w.Wee);
        ok = false;
    }
    if (std::fabs(w.Wgm - w.Wgg) > 1) {
        log_warn(LD_BUG, "Wgm=%f != Wgg=%f", w.Wgm, w.Wgg);
        ok = false;
    }
    if (std::fabs(w.Weg - w.Wed) > 1) {
        log_warn(LD_BUG, "Wed=%f != Weg=%f", w.Wed, w.Weg);
        ok = false;
    }
    // The weights of one class over the positions it serves add up to the scale: with a scale of
    // 10000, Wgg = 6000 requires Wmg to be about 4000.
    if (std::fabs(w.Wgg + w.Wmg - sc) > tol) {
        log_warn(LD_BUG, "Wgg=%f != %" PRId64 " - Wmg=%f", w.Wgg, scale, w.Wmg);
        ok = false;
    }
    if (std::fabs(w.Wee + w.Wme - sc) > tol) {
        log_warn(LD_BUG, "Wee=%f != %" PRId64 " - Wme=%f", w.Wee, scale, w.Wme);
        ok = false;
    }
    if (std::fabs(w.Wgd + w.Wmd + w.Wed - sc) > tol) {
        log_warn(LD_BUG, "Wgd=%f + Wmd=%f + Wed=%f != %" PRId64, w.Wgd, w.Wmd, w.Wed, scale);
        ok = false;
    }
    return ok;
}

} // namespace

int networkstatus_verify_bw_weights(const networkstatus_t *ns, int consensus_method)
{
    (void)consensus_method;
    const int64_t scale = networkstatus_get_weight_scale_param(ns);
    weights_t w;
    // Both arrays are paired by index and must keep the same order; the static_assert compares
    // only their lengths.
    double *const fields[] = {&w.Wgg, &w.Wgm, &w.Wgd, &w.Wmg, &w.Wmm, &w.Wme,
                              &w.Wmd, &w.Weg, &w.Wem, &w.Wee, &w.Wed};
    const char *const names[] = {"Wgg", "Wgm", "Wgd", "Wmg", "Wmm", "Wme",
                                 "Wmd", "Weg", "Wem", "Wee", "Wed"};
    static_assert(sizeof(fields) / sizeof(*fields) == sizeof(names) / sizeof(*names));
    bool any_missing = false;
    // The default of -1 marks a weight the consensus lacks, so any negative value counts as
    // missing and ends the verification with 0.
    for (size_t i = 0; i < sizeof(names) / sizeof(*names); ++i) {
        *fields[i] = networkstatus_get_bw_weight(ns, names[i], -1);
        any_missing = any_missing || *fields[i] < 0;
    }
    if (any_missing) {
        log_warn(LD_BUG, "No bandwidth weights produced in consensus!");
        return 0;
    }
    bool valid = check_sums(w, scale);

    // Has to come after check_sums, which compares against the undivided scale. Wgm, Weg and Wem
    // are left undivided because nothing below reads them.
    for (double *f : {&w.Wgg, &w.Wgd, &w.Wmg, &w.Wmm, &w.Wme, &w.Wmd, &w.Wee, &w.Wed})
        *f /= (double)scale;

    sums_t s;
    // Without a list all sums stay 0. Then neither class is scarce, and case 1 holds with equal
    // totals of 0.
    if (ns->routerstatus_list) {
        for (const routerstatus_t *rs :
             smartlist_items<const routerstatus_t>(ns->routerstatus_list)) {
            // Such a router is left out of T as well as its class, and does not by itself make the
            // weights invalid.
            if (!rs->has_bandwidth) {
                log_warn(LD_BUG, "Missing consensus bandwidth for router %s",
                         routerstatus_describe(rs));
                continue;
            }
            const int64_t bw = rs->bandwidth_kb;
            const double dbw = (double)bw;
            s.T += bw;
            // A bad exit is treated as a non-exit: it counts in G when it is a possible guard,
            // otherwise in M.
            const bool is_exit = rs->is_exit && !rs->is_bad_exit;
            // A router that is both exit and guard is split over three positions: with weights of
            // 1/3 each, a bandwidth of 3000 adds 1000 to each total.
            if (is_exit && rs->is_possible_guard) {
                s.D += bw;
                s.Gtotal += w.Wgd * dbw;
                s.Mtotal += w.Wmd * dbw;
                s.Etotal += w.Wed * dbw;
            } else if (is_exit) {
                s.E += bw;
                s.Mtotal += w.Wme * dbw;
                s.Etotal += w.Wee * dbw;
            } else if (rs->is_possible_guard) {
                s.G += bw;
                s.Gtotal += w.Wgg * dbw;
                s.Mtotal += w.Wmg * dbw;
            } else {
                s.M += bw;
                s.Mtotal += w.Wmm * dbw;
            }
        }
    }

    // Scarce means less than a third of T, multiplied out to avoid integer division: with T = 100,
    // 33 is scarce (99 < 100) and 34 is not. D is not counted in either class.
    const bool e_scarce = 3 * s.E < s.T, g_scarce = 3 * s.G < s.T;
    const double T = (double)s.T;
    // Points at a string literal, so it stays valid after the checker of the chosen block is gone.
    const char *casename;
    bool case_valid;
    if (!e_scarce && !g_scarce) {
        case_checker c("Case 1", s, w);
        check_all_balanced(c, s);
        casename = c.name();
        case_valid = c.valid();
    } else if (e_scarce && g_scarce) {
        // R is the smaller of the two scarce classes and S the larger.
        const int64_t R = s.E < s.G ? s.E : s.G, S = s.E < s.G ? s.G : s.E;
        // Even all of D cannot lift R to S. Example: E = 5, G = 20, D = 10, M = 65 gives 15 < 20,
        // so equality is not demanded, only limits against T / 3.
        if (R + s.D < S) {
            case_checker c("Case 2a", s, w);
            const double Rtotal = s.E < s.G ? s.Etotal : s.Gtotal;
            const double Stotal = s.E < s.G ? s.Gtotal : s.Etotal;
            if (Rtotal > Stotal)
                c.fail("Rtotal %f > Stotal %f", Rtotal, Stotal);
            if (3 * Rtotal > T)
                c.fail_t("3*Rtotal %f > T %" PRId64, 3 * Rtotal);
            if (3 * Stotal > T)
                c.fail_t("3*Stotal %f > T %" PRId64, 3 * Stotal);
            if (3 * s.Mtotal < T)
                c.fail_t("3*Mtotal %f < T %" PRId64, 3 * s.Mtotal);
            casename = c.name();
            // With D to hand out and M below a third, all three positions must balance, as for G =
            // E = 30, D = M = 20. Otherwise only exit and guard totals have to match.
            case_valid = c.valid();
        } else if (s.D != 0 && 3 * s.M < s.T) {
            case_checker c("Case 2b (balanced)", s, w);
            check_all_balanced(c, s);
            casename = c.name();
            case_valid = c.valid();
        } else {
            case_checker c("Case 2b", s, w);
            c.near(s.Etotal, s.Gtotal, "Etotal %f != Gtotal %f");
            casename = c.name();
            case_valid = c.valid();
        }
    } else {
        // Exactly one class is scarce here, so E and G differ: S is the scarce one, NS the other.
        const int64_t S = s.E < s.G ? s.E : s.G, NS = s.E < s.G ? s.G : s.E;
        // The scarce class stays below a third even with all of D: E = 10, D = 5, G = 50, M = 35
        // gives 45 < 100.
        if (3 * (S + s.D) < s.T) {
            const bool g_is_scarce = s.G < s.E;
            case_checker c(g_is_scarce ? "Case 3a (G scarce)" : "Case 3a (E scarce)", s, w);
            const double Stotal = g_is_scarce ? s.Gtotal : s.Etotal;
            const double NStotal = g_is_scarce ? s.Etotal : s.Gtotal;
            if (3 * Stotal > T)
                c.fail_t("3*Stotal %f > T %" PRId64, 3 * Stotal);
            // In that example 50 >= 35, so guard and middle totals must match. With G = 40 and M =
            // 45 the guard total only has to reach T / 3.
            if (NS >= s.M)
                c.near(NStotal, s.Mtotal, "NStotal %f != Mtotal %f");
            else if (3 * NStotal < T)
                c.fail_t("3*NStotal %f < T %" PRId64, 3 * NStotal);
            casename = c.name();
            case_valid = c.valid();
        } else {
            // D is enough to bring the scarce class to a third: E = D = M = 20, G = 40 gives 120
            // >= 100, so full balance is required.
            case_checker c("Case 3b", s, w);
            check_all_balanced(c, s);
            casename = c.name();
            case_valid = c.valid();
        }
    }
    // The case was checked even if check_sums failed, so that the log shows both kinds of failure.
    if (valid && case_valid) {
        log_notice(LD_DIR, "Bandwidth-weight %s is verified and valid.", casename);
        return 1;
    }
    return 0;
}

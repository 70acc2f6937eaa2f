/*
 * Turns per-relay bandwidth into the "bandwidth-weights" line of a consensus and reads numeric
 * settings out of the joined consensus parameters. The caller first feeds each chosen relay to
 * update_total_bandwidth_weights, then hands the finished totals and a scale to
 * networkstatus_compute_bw_weights_v10. That function picks one of three cases by comparing guard
 * and exit bandwidth with a third of the total, and the case fills seven weights. The computed
 * cases are checked by networkstatus_check_weights before a line is written. All arithmetic is in
 * integers, so results can depend on truncation and the order of operations.
 */
#include "or/directory/dirvote_bwweights.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/nodelist/guardfraction.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/routerstatus_st.h"

namespace
{

/* The seven weights that the cases decide; the other twelve follow from them and the scale. */
struct weights7_t {
    int64_t Wgg = 0, Wgd = 0, Wmg = 0, Wme = 0, Wmd = 0, Wee = 0, Wed = 0;
};

struct totals_t {
    int64_t G, M, E, D, T;
};

// The inputs are 64-bit because the balance check compares products of a weight and a bandwidth
// total.
bool close_enough(int64_t a, int64_t b, int64_t limit)
{
    const int64_t diff = a > b ? a - b : b - a;
    return diff <= limit;
}

bw_weights_error_t check(const weights7_t &w, int64_t scale, const totals_t &t)
{
    // The margin of 10 absorbs truncation: with a scale of 10000, three weights of ws / 3 are 3333
    // each and sum to 9999, not 10000.
    return networkstatus_check_weights(w.Wgg, w.Wgd, w.Wmg, w.Wme, w.Wmd, w.Wee, w.Wed, scale, t.G,
                                       t.M, t.E, t.D, t.T, 10, 1);
}

void warn_error(bw_weights_error_t err, const char *casename, const weights7_t &w, int64_t scale,
                const totals_t &t)
{
    log_warn(LD_DIR,
             "Bw Weights error %d for %s v10. G=%" PRId64 " M=%" PRId64 " E=%" PRId64 " D=%" PRId64
             " T=%" PRId64 " Wmd=%d Wme=%d Wmg=%d Wed=%d Wee=%d Wgd=%d Wgg=%d Wme=%d Wmg=%d "
             "weight_scale=%d",
             (int)err, casename, t.G, t.M, t.E, t.D, t.T, (int)w.Wmd, (int)w.Wme, (int)w.Wmg,
             (int)w.Wed, (int)w.Wee, (int)w.Wgd, (int)w.Wgg, (int)w.Wme, (int)w.Wmg, (int)scale);
}

/* Case 1: neither guards nor exits are scarce. Null name after a failed check. */
const char *case1(weights7_t &w, int64_t ws, const totals_t &t)
{
    const char *name = "Case 1 (Wgd=Wmd=Wed)";
    w.Wgd = w.Wed = w.Wmd = ws / 3;
    // With G=E=400, M=D=100, T=1000 and a scale of 10000, Wee is 10000*900/1200 = 7500 and Wmg is
    // 10000*300/1200 = 2500. Wgg and Wme then come from subtraction, which makes their pairs sum
    // exactly to the scale. Guard, middle and exit positions each get a weighted 3333300.
    w.Wee = (ws * (t.E + t.G + t.M)) / (3 * t.E);
    w.Wme = ws - w.Wee;
    w.Wmg = (ws * (2 * t.G - t.E - t.M)) / (3 * t.G);
    w.Wgg = ws - w.Wmg;
    const bw_weights_error_t err = check(w, ws, t);
    if (err) {
        warn_error(err, name, w, ws, t);
        return nullptr;
    }
    return name;
}

/* Case 2: both are scarce. */
const char *case2(weights7_t &w, int64_t ws, const totals_t &t)
{
    // R is the scarcer and S the larger of the two. If all of D added to R still falls short of S,
    // D goes wholly to the scarce side and the weights are returned without a check, since the
    // positions can't be balanced then.
    const int64_t R = t.E < t.G ? t.E : t.G, S = t.E < t.G ? t.G : t.E;
    if (R + t.D < S) {
        w.Wgg = w.Wee = ws;
        w.Wmg = w.Wme = w.Wmd = 0;
        if (t.E < t.G) {
            w.Wed = ws;
            w.Wgd = 0;
            return "Case 2a (E scarce)";
        }
        w.Wed = 0;
        w.Wgd = ws;
        return "Case 2a (G scarce)";
    }
    const char *name = "Case 2b1 (Wgg=1, Wmd=Wgd)";
    // First attempt for case 2b. With E=G=M=300, D=100 and a scale of 10000 it gives Wee=10000,
    // Wme=0 and Wed=Wmd=Wgd=3333, which passes. These formulas can leave the range: when M exceeds
    // G, Wme turns negative and the check sends us to the second attempt.
    w.Wee = (ws * (t.E - t.G + t.M)) / t.E;
    w.Wed = (ws * (t.D - 2 * t.E + 4 * t.G - 2 * t.M)) / (3 * t.D);
    w.Wme = (ws * (t.G - t.M)) / t.E;
    w.Wmg = 0;
    w.Wgg = ws;
    w.Wmd = w.Wgd = (ws - w.Wed) / 2;
    bw_weights_error_t err = check(w, ws, t);
    if (err) {
        name = "Case 2b2 (Wgg=1, Wee=1)";
        // Second attempt: guards and exits keep their own positions entirely and D alone evens
        // things out. With G=250, M=310, E=240, D=200 and a scale of 10000, the first attempt gave
        // Wee=12500, out of range; here Wed=4666, Wmd=1166 and Wgd=4168.
        w.Wgg = w.Wee = ws;
        w.Wed = (ws * (t.D - 2 * t.E + t.G + t.M)) / (3 * t.D);
        w.Wmd = (ws * (t.D - 2 * t.M + t.G + t.E)) / (3 * t.D);
        w.Wme = w.Wmg = 0;
        if (w.Wmd < 0) {
            name = "Case 2b3 (Wmd=0)";
            w.Wmd = 0;
            log_warn(LD_DIR, "Too much Middle bandwidth on the network to calculate balanced "
                             "bandwidth-weights. Consider increasing the number of Guard nodes "
                             "by lowering the requirements.");
        }
        // Wgd is the remainder, so it must be taken after Wmd has been raised to 0; otherwise the
        // three weights of D would not sum to the scale.
        w.Wgd = ws - w.Wed - w.Wmd;
        err = check(w, ws, t);
    }
    // A middle imbalance is accepted here. The check tests guard against exit first, so this error
    // also tells us that those two sides do balance.
    if (err != BW_WEIGHTS_NO_ERROR && err != BW_WEIGHTS_BALANCE_MID_ERROR) {
        warn_error(err, name, w, ws, t);
        return nullptr;
    }
    return name;
}

/* Case 3: exactly one of them is scarce. */
const char *case3(weights7_t &w, int64_t ws, const totals_t &t)
{
    const int64_t S = t.E < t.G ? t.E : t.G;
    // Even with all of D the scarce side stays below a third of T, so it gets all of D, and the
    // plentiful side shares its surplus with the middle. With G=100, M=300, E=500, D=100 and a
    // scale of 10000, Wme is 10000*200/1000 = 2000 and Wee is 8000: exit and middle both carry
    // 4000000. The guard side stays short, so no check is made.
    if (3 * (S + t.D) < t.T) {
        if (t.G < t.E) {
            w.Wgg = w.Wgd = ws;
            w.Wmd = w.Wed = w.Wmg = 0;
            w.Wme = t.E < t.M ? 0 : (ws * (t.E - t.M)) / (2 * t.E);
            w.Wee = ws - w.Wme;
            return "Case 3a (G scarce)";
        }
        w.Wee = w.Wed = ws;
        w.Wmd = w.Wgd = w.Wme = 0;
        w.Wmg = t.G < t.M ? 0 : (ws * (t.G - t.M)) / (2 * t.G);
        w.Wgg = ws - w.Wmg;
        return "Case 3a (E scarce)";
    }
    const char *name;
    if (t.G < t.E) {
        name = "Case 3bg (G scarce, Wgg=1, Wmd == Wed)";
        w.Wgg = ws;
        // With G=M=D=200, E=400 and a scale of 10000, Wgd is 10000*400/600 = 6666, Wee is 7500,
        // Wme is 2500, and Wmd and Wed get 1667 each. The other branch is the same calculation
        // with guards and exits exchanged.
        w.Wgd = (ws * (t.D - 2 * t.G + t.E + t.M)) / (3 * t.D);
        w.Wmg = 0;
        w.Wee = (ws * (t.E + t.M)) / (2 * t.E);
        w.Wme = ws - w.Wee;
        w.Wmd = w.Wed = (ws - w.Wgd) / 2;
    } else {
        name = "Case 3be (E scarce, Wee=1, Wmd == Wgd)";
        w.Wee = ws;
        w.Wed = (ws * (t.D - 2 * t.E + t.G + t.M)) / (3 * t.D);
        w.Wme = 0;
        w.Wgg = (ws * (t.G + t.M)) / (2 * t.G);
        w.Wmg = ws - w.Wgg;
        w.Wmd = w.Wgd = (ws - w.Wed) / 2;
    }
    const bw_weights_error_t err = check(w, ws, t);
    if (err) {
        warn_error(err, name, w, ws, t);
        return nullptr;
    }
    return name;
}

} // namespace

void update_total_bandwidth_weights(const routerstatus_t *rs, int is_exit, int is_guard,
                                    int64_t *G, int64_t *M, int64_t *E, int64_t *D, int64_t *T)
{
    // A relay without a bandwidth adds to no total, and so has no influence on the weights.
    if (!rs->has_bandwidth) {
        log_info(LD_BUG, "Missing consensus bandwidth for router %s", rs->nickname);
        return;
    }
    int64_t bw = rs->bandwidth_kb;
    int64_t non_guard = 0;
    const bool split = rs->has_guardfraction;
    if (split) {
        // choose_bandwidth sets a guard fraction just for relays that won the Guard flag, which is
        // what this relies on.
        mox_assert(is_guard);
        guardfraction_bandwidth_t parts;
        guard_get_guardfraction_bandwidth(&parts, (int)rs->bandwidth_kb,
                                          rs->guardfraction_percentage);
        bw = parts.guard_bw;
        non_guard = parts.non_guard_bw;
    }
    *T += bw;
    // With a guard fraction, the guard part goes to D or G, and the rest goes to E or M, where the
    // relay would count if it weren't a guard.
    if (is_exit && is_guard) {
        *D += bw;
        if (split)
            *E += non_guard;
    } else if (is_exit) {
        *E += bw;
    } else if (is_guard) {
        *G += bw;
        if (split)
            *M += non_guard;
    } else {
        *M += bw;
    }
}

bw_weights_error_t networkstatus_check_weights(int64_t Wgg, int64_t Wgd, int64_t Wmg, int64_t Wme,
                                               int64_t Wmd, int64_t Wee, int64_t Wed,
                                               int64_t weight_scale, int64_t G, int64_t M,
                                               int64_t E, int64_t D, int64_t T, int64_t margin,
                                               int do_balance)
{
    bw_weights_error_t berr = BW_WEIGHTS_NO_ERROR;
    const int64_t in_range[] = {Wgg, Wgd, Wmg, Wme, Wmd, Wee, Wed};
    // The first failing test decides the error: sums, then ranges, then balance. Case 2 depends on
    // this order when it accepts BW_WEIGHTS_BALANCE_MID_ERROR.
    if (!close_enough(Wed + Wmd + Wgd, weight_scale, margin)) {
        berr = BW_WEIGHTS_SUMD_ERROR;
    } else if (!close_enough(Wmg + Wgg, weight_scale, margin)) {
        berr = BW_WEIGHTS_SUMG_ERROR;
    } else if (!close_enough(Wme + Wee, weight_scale, margin)) {
        berr = BW_WEIGHTS_SUME_ERROR;
    } else {
        for (int64_t w : in_range) {
            if (w < 0 || w > weight_scale) {
                berr = BW_WEIGHTS_RANGE_ERROR;
                break;
            }
        }
    }
    if (!berr && do_balance) {
        // Both sides are bandwidth times weight, so the tolerance grows with T: a margin of 10 and
        // T=1000 allow a difference of 3333.
        const int64_t guard_side = Wgg * G + Wgd * D;
        if (!close_enough(guard_side, Wee * E + Wed * D, (margin * T) / 3))
            berr = BW_WEIGHTS_BALANCE_EG_ERROR;
        else if (!close_enough(guard_side, M * weight_scale + Wmd * D + Wme * E + Wmg * G,
                               (margin * T) / 3))
            berr = BW_WEIGHTS_BALANCE_MID_ERROR;
    }
    if (berr) {
        log_info(LD_DIR,
                 "Bw weight mismatch %d. G=%" PRId64 " M=%" PRId64 " E=%" PRId64 " D=%" PRId64
                 " T=%" PRId64 " Wmd=%d Wme=%d Wmg=%d Wed=%d Wee=%d Wgd=%d Wgg=%d Wme=%d Wmg=%d",
                 (int)berr, G, M, E, D, T, (int)Wmd, (int)Wme, (int)Wmg, (int)Wed, (int)Wee,
                 (int)Wgd, (int)Wgg, (int)Wme, (int)Wmg);
    }
    return berr;
}

int networkstatus_compute_bw_weights_v10(smartlist_t *chunks, int64_t G, int64_t M, int64_t E,
                                         int64_t D, int64_t T, int64_t weight_scale)
{
    // The upper bound lets every weight that passed the range check fit the int casts used for
    // printing.
    mox_assert(0 < weight_scale && weight_scale <= INT32_MAX);
    const totals_t t{G, M, E, D, T};
    // E, G and D are divisors in the cases, so a zero total ends here, with no line written.
    if (G <= 0 || M <= 0 || E <= 0 || D <= 0) {
        log_warn(LD_DIR,
                 "Consensus with empty bandwidth: G=%" PRId64 " M=%" PRId64 " E=%" PRId64
                 " D=%" PRId64 " T=%" PRId64,
                 G, M, E, D, T);
        return 0;
    }
    weights7_t w;
    const int64_t ws = weight_scale;
    const char *casename;
    // Comparing 3 * E with T avoids the truncation of T / 3. A total of exactly a third counts as
    // not scarce.
    if (3 * E >= T && 3 * G >= T)
        casename = case1(w, ws, t);
    else if (3 * E < T && 3 * G < T)
        casename = case2(w, ws, t);
    else
        casename = case3(w, ws, t);
    if (!casename)
        return 0;
    // Several printed weights share a value: Weg repeats Wed, Wem repeats Wee, Wgm repeats Wgg,
    // and Wbd, Wbe and Wbg repeat the middle weights.
    smartlist_add_asprintf(chunks,
                           "bandwidth-weights Wbd=%d Wbe=%d Wbg=%d Wbm=%d Wdb=%d Web=%d Wed=%d "
                           "Wee=%d Weg=%d Wem=%d Wgb=%d Wgd=%d Wgg=%d Wgm=%d Wmb=%d Wmd=%d Wme=%d "
                           "Wmg=%d Wmm=%d\n",
                           (int)w.Wmd, (int)w.Wme, (int)w.Wmg, (int)ws, (int)ws, (int)ws,
                           (int)w.Wed, (int)w.Wee, (int)w.Wed, (int)w.Wee, (int)ws, (int)w.Wgd,
                           (int)w.Wgg, (int)w.Wgg, (int)ws, (int)w.Wmd, (int)w.Wme, (int)w.Wmg,
                           (int)ws);
    log_notice(LD_CIRC,
               "Computed bandwidth weights for %s with v10: G=%" PRId64 " M=%" PRId64
               " E=%" PRId64 " D=%" PRId64 " T=%" PRId64,
               casename, G, M, E, D, T);
    return 1;
}

int dirvote_find_param_in_text(const char *params, const char *key, uint64_t min, uint64_t max,
                               uint64_t *out, const char **bad_element_out)
{
    *out = 0;
    *bad_element_out = nullptr;
    if (!params)
        return 0;
    // The leading blank keeps "xkey=" from matching "key="; the first element has no blank before
    // it, so it is tested separately without it.
    const std::string needle = std::string(" ") + key + "=";
    const char *elt = nullptr;
    if (!strcmpstart(params, needle.c_str() + 1))
        elt = params;
    else if (const char *found = strstr(params, needle.c_str()))
        elt = found + 1;
    if (!elt)
        return 0;
    // The needle's size less its blank is the length of "key=". In "a=1 key=20 b=3" the value
    // starts at "20", and the copy stops at the next blank, so the parser sees just "20".
    const char *value = elt + needle.size() - 1;
    const std::string digits(value, strcspn(value, " "));
    int ok = 0;
    const uint64_t v = mox_parse_uint64(digits.c_str(), 10, min, max, &ok, nullptr);
    if (!ok) {
        *bad_element_out = elt;
        return -1;
    }
    *out = v;
    return 1;
}

int64_t dirvote_weight_scale_from_params(const char *params)
{
    uint64_t v;
    const char *bad;
    const int found =
        dirvote_find_param_in_text(params, "bwweightscale", 1, INT32_MAX, &v, &bad);
    if (found < 0)
        log_warn(LD_DIR, "Bad element '%s' in bw weight param", escaped(bad));
    return found > 0 ? (int64_t)v : BW_WEIGHT_SCALE;
}

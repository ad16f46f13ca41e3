#!/usr/bin/python3
"""When do boards that lost their server together try again after it returns?

A model of the backoff alone (no network, no backlog): N boards fail their first attempt within
the first five seconds of an outage, then wait 1 s doubling to 60 s between attempts, with the
jitter forms compared below. Printed for each outage length and form: the most boards whose first
attempt after the return falls in one second (mean over the trials), when the first attempts
after the return come on average and at the latest, and how many attempts each board made during
the outage.

    /usr/bin/python3 bench/fleet/herd_model.py [BOARDS [TRIALS]]
"""
import random
import statistics
import sys

FORMS = {
    "+-20 % around the base": (0.8, 1.2),
    "+-50 % around the base": (0.5, 1.5),
    "equal (half to all of it)": (0.5, 1.0),
    "full (a tenth of the first to all)": (None, 1.0),
}


def wait(form, base, first=1.0):
    lo, hi = FORMS[form]
    if lo is None:
        return random.uniform(first / 10, base)
    return base * random.uniform(lo, hi)


def run(form, outage, boards, trials, cap=60.0):
    busiest, mean, last, attempts = [], [], [], 0
    for _ in range(trials):
        firsts = []
        for _ in range(boards):
            t, base = random.uniform(0, 5), 1.0
            while t < outage:
                attempts += 1
                t += wait(form, base)
                base = min(base * 2, cap)
            firsts.append(t - outage)
        per_second = {}
        for f in firsts:
            per_second[int(f)] = per_second.get(int(f), 0) + 1
        busiest.append(max(per_second.values()))
        mean.append(statistics.mean(firsts))
        last.append(max(firsts))
    return (statistics.mean(busiest), statistics.mean(mean), statistics.mean(last),
            attempts / boards / trials)


def main():
    boards = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    trials = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    random.seed(24)
    print(f"{boards} boards, {trials} trials each")
    print("| outage | jitter | busiest second | first attempt after the return: mean, last"
          " | attempts during the outage |")
    print("|---|---|---|---|---|")
    for outage in (30, 120, 300, 600):
        for form in FORMS:
            b, m, l, a = run(form, outage, boards, trials)
            print(f"| {outage} s | {form} | {b:.1f} boards | {m:.0f} s, {l:.0f} s | {a:.1f} |")


if __name__ == "__main__":
    main()

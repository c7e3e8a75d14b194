#!/usr/bin/env python3
"""The soak's plans: replayable from their seed, and within the bounds that keep runs short."""

import copy
import hashlib
import json
import unittest

import soak


class Plans(unittest.TestCase):
    def test_plans_stay_within_their_bounds(self):
        for profile in ("short", "long"):
            for seed in range(3000):
                plan = soak.make_plan(seed, profile)
                with self.subTest(profile=profile, seed=seed, plan=soak.describe(plan)):
                    size, block, faults = plan["size"], plan["block"], plan["faults"]
                    self.assertTrue(0 <= size <= 64 * soak.MIB)
                    self.assertTrue(1 <= block <= soak.MIB)
                    limit = soak.MAX_BLOCKS
                    if "split" in faults:
                        limit = soak.MAX_SPLIT_BLOCKS
                    limit = min(limit, soak.link_max_blocks(plan["link"], profile))
                    link = plan["link"]
                    self.assertTrue(0.5 <= link["rtt_ms"] <= soak.MAX_RTT_MS)
                    self.assertLessEqual(link["loss"], soak.MAX_LOSS)
                    self.assertLessEqual(-(-size // block), limit)
                    self.assertFalse("cut" in faults and "stall" in faults)
                    for fault in ("stall", "restart"):
                        if fault in faults:
                            at = faults[fault][0] if fault == "stall" else faults[fault]["at"]
                            self.assertLess(at, size, "the fault must fall inside the file")
                    restart = faults.get("restart")
                    if restart and restart["new_size"] is not None:
                        self.assertLessEqual(-(-restart["new_size"] // block), limit)
                    if plan["prior"].get("interrupted") == "this patch":
                        self.assertLess(plan["prior"]["interrupted_at"], size)
                    if "damaged" in faults:
                        self.assertLess(faults["damaged"], plan["prior"]["interrupted_at"])
                    signed, forger = plan["signed"], faults.get("forger")
                    if signed is not None:
                        # Every role's version is a valid one: 1 to 15 digits.
                        self.assertTrue(1 <= signed and signed + soak.VERSION_STEP["new"]
                                        <= soak.MAX_VERSION)
                    if forger:
                        self.assertIsNotNone(signed, "a forger is met by the signed build only")
                        self.assertLessEqual(forger["size"], 64 * soak.KIB)
                    if forger and forger["kind"] == "older":
                        # Refused only above an installed signed patch, not a download begun.
                        self.assertEqual(plan["prior"].get("patch"), "installed")
                        self.assertNotIn("interrupted", plan["prior"])
                        self.assertTrue(1 <= forger["version"] <= signed)

    def test_old_seeds_replay_as_before_signed_runs(self):
        # The SHA-256 of the plans of seeds 0-299 (short, then long) as they were drawn before
        # signed runs and forgers: their draws must not move, or old seeds replay other runs.
        digest = hashlib.sha256()
        for profile in ("short", "long"):
            for seed in range(300):
                plan = copy.deepcopy(soak.make_plan(seed, profile))
                plan.pop("signed")
                plan["faults"].pop("forger", None)
                digest.update(json.dumps(plan, sort_keys=True).encode())
        self.assertEqual(digest.hexdigest(),
                         "3081b18bd41adf3543445adf9405fa7a93b3716b6b196938b5c1af1a3afa8160")

    def test_a_seed_replays_the_same_run_and_runs_differ(self):
        self.assertEqual(soak.make_plan(12345, "long"), soak.make_plan(12345, "long"))
        described = {soak.describe(soak.make_plan(seed, "long")) for seed in range(200)}
        self.assertGreater(len(described), 190)

    def test_every_fault_and_earlier_state_is_drawn(self):
        kinds, priors = set(), set()
        for seed in range(500):
            plan = soak.make_plan(seed, "short")
            kinds.update(soak.fault_kinds(plan))
            priors.update(f"{k}={v}" if isinstance(v, str) else k
                          for k, v in plan["prior"].items() if not k.endswith("_at"))
            if plan["size"] <= 8 and plan["block"] == 1 and not plan["server_blocks"]:
                kinds.add("1-byte blocks")
        self.assertEqual(kinds, {"cut", "stall", "split", "merge", "restart-same", "restart-new",
                                 "damaged", "1-byte blocks", "loss", "duplicate", "reorder", "rtt<10ms",
                                 "rtt 10-100ms", "rtt>=100ms", "server-blocks", "signed",
                                 "forger"})
        self.assertEqual(priors, {"patch=installed", "patch=by hand", "backup",
                                  "interrupted=this patch", "interrupted=another patch",
                                  "stale"})

    def test_a_third_are_signed_and_every_forger_is_drawn(self):
        plans = [soak.make_plan(seed, "short") for seed in range(1000)]
        signed = sum(plan["signed"] is not None for plan in plans)
        self.assertTrue(280 <= signed <= 390, signed)
        forgers = {plan["faults"]["forger"]["kind"] for plan in plans
                   if "forger" in plan["faults"]}
        self.assertEqual(forgers, {"other key", "unsigned", "older"})


if __name__ == "__main__":
    unittest.main()

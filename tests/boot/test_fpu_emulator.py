"""Boot test of the floating-point emulator: the floating-point test program runs once on
the processor's unit and once with the unit hidden (the probe answers "none", so every
instruction traps to the emulator), and both runs print the same bit patterns for every
result and pass their own checks: among them signed zero sums, overflowing sums and
scalings, a product that becomes a denormal, an FNSAVE image whose stack top is not 0, and
the x87 registers of a stopped child as its tracer reads and writes them (ST0 first, the top
not 0)."""
import os
import re
import shutil
import tempfile
import unittest

from harness import Machine, kernel_with_image

HIDE_FPU = ['-fw_cfg', 'name=opt/mirast/fpu,string=none']


class FpuEmulatorTest(unittest.TestCase):
    def run_float(self, kernel, args):
        with Machine(kernel=kernel, args=args, limit=180) as m:
            m.wait_for(r'^TEST float: (all passed|FAILED)\r?$')
            out = m.output()
        self.assertIn('TEST float: all passed', out, out[-3000:])
        return out

    def test_emulated_results_equal_the_units(self):
        tmp = tempfile.mkdtemp(prefix='mirast-fpu-')
        try:
            rc = os.path.join(tmp, 'rc')
            with open(rc, 'w') as f:
                f.write('/test/t_float\n')
            kernel = kernel_with_image(tmp, rc=rc)
            unit = self.run_float(kernel, [])
            emulated = self.run_float(kernel, HIDE_FPU)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        self.assertIn('float: fpu_present 1', unit)
        # A unit's tags, converted from its save form: register 5 (ST0) zero, 6 and 7 valid.
        self.assertIn('float: getfpregs_tw 07ff', unit)
        self.assertIn('float: fpu_present 0', emulated)
        results = lambda out: re.findall(r'^FP .*$', out, re.M)
        self.assertGreater(len(results(unit)), 20)
        self.assertEqual(results(emulated), results(unit))
        # The edges of the range and the saved images, as the emulator gave them.
        for line in ('FP zero_sum_nearest = 00000000000000000000',
                     'FP zero_sum_down = 80000000000000000000',
                     'FP zero_difference_nearest = 00000000000000000000',
                     'FP sum_overflow = 7fff8000000000000000',
                     'FP sum_overflow_flags = 0028',
                     'FP scale_overflow = 7fff8000000000000000',
                     'FP scale_overflow_flags = 0028',
                     'FP scale_underflow_flags = 0030',
                     'FP product_to_exponent_0 = 00004000000000000000',
                     'FP product_at_exponent_7fff_overflows = 0008',
                     'FP fnsave_top = 2800',
                     'FP fnsave_st1 = 4000c90fdaa22168c235',
                     'FP frstor_st0 = 3fff8000000000000000',
                     'FP getfpregs_top = 2800',
                     'FP getfpregs_st0 = 00000000000000000000',
                     'FP getfpregs_st1 = 4000c90fdaa22168c235',
                     'FP getfpregs_st2 = 3fff8000000000000000',
                     'FP setfpregs_child_status = 00000000',
                     'float: fnstenv_cw_after 0b7f'):
            self.assertIn(line, emulated)


if __name__ == '__main__':
    unittest.main()

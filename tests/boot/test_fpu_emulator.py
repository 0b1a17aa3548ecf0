"""Boot test of the floating-point emulator: the floating-point test programs run once on
the processor's unit and once with the unit hidden (the probe answers "none", so every
instruction traps to the emulator), and both runs print the same bit patterns for every
result and pass their own checks. t_float: among them signed zero sums, overflowing sums and
scalings, a product that becomes a denormal, an FNSAVE image whose stack top is not 0, and
the x87 registers of a stopped child as its tracer reads and writes them (ST0 first, the top
not 0). t_double: an ordinary C++ program in doubles, with the waiting forms (fwait, fstsw
ax) and the infinities and NaNs that a division by zero and inf - inf make."""
import os
import re
import shutil
import tempfile
import unittest

from harness import Machine, kernel_with_image

HIDE_FPU = ['-fw_cfg', 'name=opt/mirast/fpu,string=none']


class FpuEmulatorTest(unittest.TestCase):
    def run_program(self, kernel, args, name):
        with Machine(kernel=kernel, args=args, limit=180) as m:
            m.wait_for(r'^TEST %s: (all passed|FAILED)\r?$' % name)
            out = m.output()
        self.assertIn('TEST %s: all passed' % name, out, out[-3000:])
        return out

    def test_compiled_double_program_runs_under_the_emulator(self):
        tmp = tempfile.mkdtemp(prefix='mirast-fpu-')
        try:
            rc = os.path.join(tmp, 'rc')
            with open(rc, 'w') as f:
                f.write('/test/t_double\n')
            kernel = kernel_with_image(tmp, rc=rc)
            unit = self.run_program(kernel, [], 't_double')
            emulated = self.run_program(kernel, HIDE_FPU, 't_double')
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        self.assertIn('double: fpu_present 1', unit)
        self.assertIn('double: fpu_present 0', emulated)
        results = lambda out: re.findall(r'^D .*$', out, re.M)
        self.assertGreater(len(results(unit)), 30)
        self.assertEqual(results(emulated), results(unit))
        for line in ('D fstsw_less = 0000000000000100',
                     'D one_over_zero = 7ff0000000000000',
                     'D inf_minus_inf = fff8000000000000',
                     'D one_minus_nan = fff8000000000000',
                     'D nan_unequal_to_itself = 0000000000000001'):
            self.assertIn(line, emulated)

    def test_emulated_results_equal_the_units(self):
        tmp = tempfile.mkdtemp(prefix='mirast-fpu-')
        try:
            rc = os.path.join(tmp, 'rc')
            with open(rc, 'w') as f:
                f.write('/test/t_float\n')
            kernel = kernel_with_image(tmp, rc=rc)
            unit = self.run_program(kernel, [], 'float')
            emulated = self.run_program(kernel, HIDE_FPU, 'float')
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

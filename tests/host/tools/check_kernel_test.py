"""The stand-in comparison of tools/check_kernel.py."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', '..', 'tools'))
import check_kernel  # noqa: E402


class base_name_test(unittest.TestCase):
    def test_names_without_parameter_types(self):
        cases = [
            ('cold', 'cold'),                                   # a variable or a C routine
            ('load_gdt', 'load_gdt'),
            ('_Z9uvm_faultP6vm_mapjii', 'uvm_fault'),           # int last parameter
            ('_Z9uvm_faultP6vm_mapjiij', 'uvm_fault'),          # unsigned: the same base name
            ('_Z4spl0v', 'spl0'),
            ('_ZN9spl_guardD2Ev', None),                        # a member
            ('_Z10digest_padI11md5_contextEvPT_PKhPFvPjS4_E', None),   # a template instance
        ]
        for symbol, want in cases:
            self.assertEqual(check_kernel.base_name(symbol), want, symbol)


class standin_errors_test(unittest.TestCase):
    def test_cases(self):
        cases = [
            # name, listed, weak, strong, what the messages must say (empty: no error)
            ('list and image agree', ['uvm_fault', 'cold'], {'uvm_fault', 'cold'}, {'main'}, []),
            ('real routine landed with the same signature', ['uvm_fault'], set(), {'uvm_fault'},
             ['stand-in uvm_fault has a real definition now']),
            ('real routine landed with another signature: both are linked', ['uvm_fault'],
             {'uvm_fault'}, {'uvm_fault'}, ['stand-in uvm_fault has a real definition now',
                                            'signature differs']),
            ('a new weak definition nobody listed', [], {'physio'}, set(),
             ['weak definition physio is not a listed stand-in']),
            ('a stand-in deleted but still listed', ['biodone'], set(), set(),
             ['listed stand-in biodone is not in the image']),
        ]
        for name, listed, weak, strong, want in cases:
            errors = check_kernel.standin_errors(listed, weak, strong)
            if not want:
                self.assertEqual(errors, [], name)
            for text in want:
                self.assertTrue(any(text in e for e in errors), f"{name}: {errors}")

    def test_list_file_comments_and_columns(self):
        with tempfile.NamedTemporaryFile('w', suffix='.txt', delete=False) as f:
            f.write("# heading\n\nuvm_fault   vm/uvm_fault_standin.cc\ncold # trailing\n")
        try:
            self.assertEqual(check_kernel.read_standins(f.name), ['uvm_fault', 'cold'])
        finally:
            os.unlink(f.name)


if __name__ == '__main__':
    unittest.main()

"""The kernel images carry the root image the build made last, byte for byte: a rebuilt image
(a changed program or manifest) must reach the kernel, not only the image file."""
import os
import unittest

BUILD = os.environ.get('MIRAST_BUILD', '')


class RootImageInKernelTest(unittest.TestCase):
    def test_each_kernel_carries_the_current_root_image(self):
        image_path = os.path.join(BUILD, 'tools', 'rootimage', 'root.img')
        if not BUILD or not os.path.exists(image_path):
            self.skipTest('no built root image')
        with open(image_path, 'rb') as f:
            image = f.read()
        found = 0
        for name in ('mirast', 'mirast-test'):
            path = os.path.join(BUILD, 'kernel', name)
            if not os.path.exists(path):
                continue                   # this build makes no kernel images
            with open(path, 'rb') as f:
                self.assertGreaterEqual(f.read().find(image), 0, '%s carries another root image' % name)
            found += 1
        if found == 0:
            self.skipTest('no kernel images in this build')


if __name__ == '__main__':
    unittest.main()

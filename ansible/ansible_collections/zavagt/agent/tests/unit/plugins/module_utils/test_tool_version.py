# -*- coding: utf-8 -*-
# The modules' check of the tool's version (check_tool_version), against a module stand-in that
# answers run_command as a tool of the given output would.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import unittest

from ansible_collections.zavagt.agent.plugins.module_utils import zavagt


class Failed(Exception):
    """What fail_json raises, with the module's message."""


class Module(object):
    """The part of AnsibleModule that check_tool_version uses; run_command notes each command."""

    def __init__(self, rc=0, out='', err='', raises=None):
        self.answer = (rc, out, err)
        self.raises = raises
        self.commands = []

    def run_command(self, cmd, **_kwargs):
        self.commands.append(cmd)
        if self.raises:
            raise self.raises
        return self.answer

    def fail_json(self, **result):
        raise Failed(result['msg'])


def bump(version, index, by):
    parts = [int(part) for part in version.split('.')]
    parts[index] += by
    return '.'.join(str(part) for part in parts)


MINIMUM = zavagt.MINIMUM_TOOL_VERSION


class ToolVersionTest(unittest.TestCase):
    """A tool at or past the minimum is taken, an older or unnamed one refused."""

    def test_a_tool_at_or_past_the_minimum_is_taken(self):
        for version in (MINIMUM, bump(MINIMUM, 2, 1), bump(MINIMUM, 0, 1), MINIMUM + '.1',
                        bump(MINIMUM, 1, 10)):
            module = Module(out='zavagt %s\n' % version)
            self.assertEqual(zavagt.check_tool_version(module, '/opt/z/zavagt'), version)
            self.assertEqual(module.commands, [['/opt/z/zavagt', '--version']])

    def test_an_older_tool_is_refused_naming_both_versions(self):
        older = [bump(MINIMUM, 1, -1) if MINIMUM.split('.')[1] != '0' else None,
                 bump(MINIMUM, 2, -1) if MINIMUM.split('.')[2] != '0' else None,
                 '0.0.1' if MINIMUM != '0.0.1' else None]
        for version in [v for v in older if v]:
            with self.assertRaises(Failed) as failed:
                zavagt.check_tool_version(Module(out='zavagt %s\n' % version), '/usr/bin/zavagt')
            self.assertIn('/usr/bin/zavagt is zavagt %s' % version, str(failed.exception))
            self.assertIn('needs zavagt %s or later' % MINIMUM, str(failed.exception))

    def test_versions_compare_as_numbers_not_as_text(self):
        # '0.10.0' sorts before '0.9.0' as text.
        saved = zavagt.MINIMUM_TOOL_VERSION
        zavagt.MINIMUM_TOOL_VERSION = '0.9.0'
        try:
            self.assertEqual(zavagt.check_tool_version(Module(out='zavagt 0.10.0\n'), 'z'),
                             '0.10.0')
            with self.assertRaises(Failed):
                zavagt.check_tool_version(Module(out='zavagt 0.8.12\n'), 'z')
            self.assertEqual(zavagt.check_tool_version(Module(out='zavagt 0.9\n'), 'z'), '0.9')
        finally:
            zavagt.MINIMUM_TOOL_VERSION = saved

    def test_a_tool_that_does_not_say_its_version_is_refused(self):
        for module in (Module(rc=2, err='zavagt: unknown option --version\n'),
                       Module(out='usage: zavagt ...\n'),
                       Module(out='zavagt unknown\n'),
                       Module(rc=1, out='zavagt %s\n' % MINIMUM),
                       Module(raises=OSError(2, 'No such file or directory'))):
            with self.assertRaises(Failed) as failed:
                zavagt.check_tool_version(module, '/usr/bin/zavagt')
            self.assertIn('/usr/bin/zavagt', str(failed.exception))


if __name__ == '__main__':
    unittest.main()

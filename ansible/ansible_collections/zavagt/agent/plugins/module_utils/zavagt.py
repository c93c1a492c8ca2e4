# -*- coding: utf-8 -*-
# What the zavagt.agent modules share: the options that find the tool and the install home, one
# way of running "zavagt ... --json" on the managed host and of failing cleanly when it fails,
# and the text forms that diffs and facts show.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import re

MASK = '********'

# The oldest zavagt whose commands and JSON the modules are written for; the install role reads
# it from here too.
MINIMUM_TOOL_VERSION = '0.1.0'


def common_argument_spec():
    """The options every module of the collection takes."""
    return dict(
        zavagt_path=dict(type='path'),
        home=dict(type='path'),
    )


def error_lines(stderr):
    """The tool's error lines, blank lines left out."""
    return [line for line in (stderr or '').splitlines() if line.strip()]


def findings_of(stdout):
    """What the tool's JSON output on a failure says was wrong (the validator's findings), or
    None when it printed none."""
    try:
        data = json.loads(stdout)
    except ValueError:
        return None
    if isinstance(data, list):
        return data
    if isinstance(data, dict):
        return data.get('findings')
    return None


def check_tool_version(module, path):
    """Fails the module unless the tool at path says (zavagt --version) that it is
    MINIMUM_TOOL_VERSION or later: an older one lacks commands or JSON the modules rely on."""
    def numbers(text):
        parts = [int(part) for part in text.split('.')]
        return tuple(parts + [0] * (4 - len(parts)))

    try:
        rc, out, err = module.run_command([path, '--version'], environ_update={'LC_ALL': 'C'})
    except OSError as e:
        module.fail_json(msg='cannot run %s: %s' % (path, e))
    match = re.match(r'zavagt ([0-9]+(?:\.[0-9]+)*)\b', out or '')
    if rc != 0 or not match:
        module.fail_json(msg='%s does not say which zavagt it is (--version printed %r, exit '
                             'status %d); the zavagt.agent collection needs zavagt %s or later'
                             % (path, (out or err or '').strip(), rc, MINIMUM_TOOL_VERSION))
    if numbers(match.group(1)) < numbers(MINIMUM_TOOL_VERSION):
        module.fail_json(msg='%s is zavagt %s; the zavagt.agent collection needs zavagt %s or '
                             'later (the role zavagt.agent.install puts it on a host)'
                             % (path, match.group(1), MINIMUM_TOOL_VERSION))
    return match.group(1)


class Zavagt(object):
    """Runs the zavagt tool for one module run."""

    def __init__(self, module):
        self.module = module
        path = module.params.get('zavagt_path')
        if not path:
            path = module.get_bin_path('zavagt', required=False)
            if not path:
                module.fail_json(msg='zavagt was not found on the PATH of the managed host; '
                                     'set zavagt_path')
        self.path = path
        check_tool_version(module, path)
        self.home = module.params.get('home')

    def command(self, args):
        cmd = [self.path]
        if self.home:
            cmd += ['--home', self.home]
        return cmd + list(args)

    def run(self, args, allow_failure=False, values=None):
        """Runs the tool with args; returns (rc, parsed JSON or None, stderr). values, when
        given, are KEY=VALUE lines (values_text) for the tool's standard input, where
        --values-from - reads them: a command line is visible to every user of the host. Unless
        allow_failure, a non-zero exit status or output that is not JSON fails the module."""
        cmd = self.command(args)
        try:
            rc, out, err = self.module.run_command(cmd, environ_update={'LC_ALL': 'C'},
                                                   data=values, binary_data=True)
        except OSError as e:
            self.module.fail_json(msg='cannot run %s: %s' % (self.path, e), cmd=cmd)
        data = None
        if out.strip():
            try:
                data = json.loads(out)
            except ValueError:
                data = None
        if rc != 0 and not allow_failure:
            self.fail(cmd, rc, out, err)
        if rc == 0 and data is None and not allow_failure:
            self.module.fail_json(msg='zavagt printed no JSON', cmd=cmd, rc=rc, stdout=out,
                                  stderr=err)
        return rc, data, err

    def fail(self, cmd, rc, out, err):
        lines = error_lines(err)
        msg = '\n'.join(lines) if lines else 'zavagt exited with status %d' % rc
        result = dict(msg=msg, cmd=cmd, rc=rc, stderr=err, stderr_lines=lines)
        findings = findings_of(out)
        if findings is not None:
            result['findings'] = findings
        self.module.fail_json(**result)


def text_value(name, value):
    """An option value as the tool takes it: text. Booleans are refused, as YAML turns words
    such as YES into them, which would then reach the agent as True."""
    if isinstance(value, bool):
        return None, ('the value of %s is a boolean; quote it to give the word '
                      'you mean (for example "YES")' % name)
    if value is None:
        return None, 'the value of %s is empty (null); give a text' % name
    if isinstance(value, (dict, list)):
        return None, 'the value of %s is not a single value' % name
    return str(value), None


def values_text(values):
    """The KEY=VALUE lines that zavagt --values-from reads, from a dict of option values, or
    (None, error) for a value that is no text (text_value) or one that cannot stand on one
    line. The tool checks everything else."""
    lines = []
    for key, value in values.items():
        text, error = text_value(key, value)
        if error:
            return None, error
        if '\n' in text or '\n' in key:
            return None, 'the value of %s holds a line end, which no setting can hold' % key
        lines.append('%s=%s\n' % (key, text))
    return ''.join(lines), None


def config_text(config):
    """A configuration as config show --json gives it, as lines for a diff: each instance, each
    section with its ID, each entry."""
    if not config:
        return ''
    lines = []
    for instance in config.get('instances', []):
        lines.append('instance "%s"' % instance.get('name', ''))
        for section in instance.get('sections', []):
            name = section.get('name', '')
            if section.get('id'):
                name += ':' + section['id']
            lines.append('  section %s' % name)
            for key, value in section.get('entries', {}).items():
                lines.append('    %s=%s' % (key, value))
    return '\n'.join(lines) + '\n'


def settings_text(settings):
    """KEY=VALUE lines of a settings object."""
    if not settings:
        return ''
    return ''.join('%s=%s\n' % (key, value) for key, value in settings.items())


def mask_config(config):
    """config (as config show --json gives it) with the values of the keys that the tool names
    secrets (each section's "secrets") masked, an empty one too."""
    if not config:
        return config
    for instance in config.get('instances', []):
        for section in instance.get('sections', []):
            keys = set(section.get('secrets', []))
            entries = section.get('entries', {})
            for key in entries:
                if key in keys:
                    entries[key] = MASK
    return config


def mask_settings(answer):
    """The settings of basic get --json ({"settings": ..., "secrets": [...]}) with the values
    of the keys the tool names secrets masked, an empty one too."""
    if not answer:
        return None
    keys = set(answer.get('secrets', []))
    settings = answer.get('settings', {})
    return dict((key, MASK if key in keys else value) for key, value in settings.items())

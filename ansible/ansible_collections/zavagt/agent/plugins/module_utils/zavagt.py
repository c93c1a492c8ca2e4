# -*- coding: utf-8 -*-
# Copyright: libzavagt developers
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)
#
# What the zavagt.agent modules share: the options that find the tool and the install home, one
# way of running "zavagt ... --json" on the managed host and of failing with the tool's own
# failure object, the checks of the keys and values handed to the tool, and the text forms that
# diffs show. Which values are secret, what a change may add and where files live are the tool's
# answers; nothing here decides them.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import re

MASK = '********'

# Characters that end a line for the tool's KEY=VALUE input (and for Python's splitlines).
LINE_ENDS = ('\n', '\r', '\v', '\f', '\x1c', '\x1d', '\x1e', '\x85', '\u2028', '\u2029')

# The oldest zavagt whose commands and JSON the modules are written for; the install role reads
# it from here too.
MINIMUM_TOOL_VERSION = '0.1.0'


def common_argument_spec():
    """The options every module of the collection takes (documented in the doc fragment
    zavagt.agent.common)."""
    return dict(
        zavagt_path=dict(type='path'),
        home=dict(type='path'),
    )


def has_line_end(text):
    return any(end in text for end in LINE_ENDS)


def key_error(key):
    """Why key cannot be handed to the tool as the KEY of a KEY=VALUE line, or None. The tool
    splits each line at its first '=', so a key holding one would name another key."""
    if not isinstance(key, str) or not key:
        return 'a key is empty'
    if '=' in key:
        return 'the key %r holds "=", which would end the key there' % key
    if has_line_end(key):
        return 'the key %r holds a line end' % key
    if key != key.strip():
        return 'the key %r starts or ends with white space' % key
    return None


def text_value(name, value):
    """The value of option entry name as the text the tool takes: (text, warning, error).
    Strings are taken as they are; numbers are converted with a warning, as YAML reads 010 as
    8; booleans are refused, as YAML turns words such as YES into them; anything else is
    refused."""
    if isinstance(value, bool):
        return None, None, ('the value of %s is a boolean; quote it to give the word you mean '
                            '(for example "YES")' % name)
    if value is None:
        return None, None, 'the value of %s is empty (null); give a text' % name
    if isinstance(value, str):
        text, warning = value, None
    elif isinstance(value, (int, float)):
        text = str(value)
        warning = ("The value %r (type %s) of %s was converted to %r (type string). If this "
                   "does not look like what you expect, quote the entire value to ensure it "
                   "does not change." % (value, type(value).__name__, name, text))
    else:
        return None, None, 'the value of %s is not a single value (%s)' % (
            name, type(value).__name__)
    if has_line_end(text):
        return None, None, 'the value of %s holds a line end, which no setting can hold' % name
    return text, warning, None


def values_text(values):
    """The KEY=VALUE lines that zavagt --values-from reads, from a dict of option values:
    (text, warnings, error). The tool checks everything else (white space at a value's ends,
    the agent's metadata)."""
    lines = []
    warnings = []
    for key, value in values.items():
        error = key_error(key)
        if error:
            return None, warnings, error
        text, warning, error = text_value(key, value)
        if error:
            return None, warnings, error
        if warning:
            warnings.append(warning)
        lines.append('%s=%s\n' % (key, text))
    return ''.join(lines), warnings, None


def secret_keys(meta, section):
    """The keys of the section named section whose values are secrets, from the tool's answer to
    meta --json (each property's "secret"), or None when meta is None: without metadata the tool
    holds every value a secret."""
    if meta is None:
        return None
    keys = set()
    for item in meta.get('sections', []):
        if item.get('name') != section:
            continue
        for prop in [item.get('keyProperty')] + list(item.get('properties', [])):
            if prop and prop.get('secret'):
                keys.add(prop.get('name'))
    return keys


def secret_values(meta, section, values):
    """The values among values (a dict of KEY: value) that are secrets of section (secret_keys),
    as texts; empty texts are left out, as they hide nothing and would match everywhere."""
    keys = secret_keys(meta, section)
    found = set()
    for key, value in values.items():
        if value is None or isinstance(value, bool) or (keys is not None and key not in keys):
            continue
        text = str(value)
        if text:
            found.add(text)
    return found


def failure_of(data, rc, stderr):
    """The module result of a failed run: the tool's failure object ({"error": ..., "findings":
    [...]}) made readable. msg is the tool's message, followed by each finding that is an
    error."""
    error = None
    findings = []
    if isinstance(data, dict) and isinstance(data.get('error'), dict):
        error = data['error']
        findings = data.get('findings') or []
    lines = [line for line in (stderr or '').splitlines() if line.strip()]
    if error and error.get('message'):
        msg = error['message']
    elif lines:
        msg = '\n'.join(lines)
    else:
        msg = 'zavagt exited with status %d' % rc
    errors = [f.get('message') for f in findings if f.get('severity') == 'error' and f.get('message')]
    if errors:
        msg += ': ' + '; '.join(errors)
    result = dict(msg=msg, rc=rc, findings=findings, stderr_lines=lines)
    if error:
        result['error'] = error
    return result


def warning_findings(findings):
    """The warnings among a success's findings, as lines for module.warn()."""
    lines = []
    for f in findings or []:
        if f.get('severity') != 'warning':
            continue
        where = f.get('section', '')
        if f.get('id'):
            where += ':' + f['id']
        if f.get('instance'):
            where = 'instance "%s", section %s' % (f['instance'], where)
        else:
            where = 'section %s' % where
        lines.append('%s: %s (%s)' % (where, f.get('message', ''), f.get('code', '')))
    return lines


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

    def run(self, args, values=None, allow_failure=False):
        """Runs the tool with args; returns (rc, parsed JSON or None, stderr). values, when
        given, are KEY=VALUE lines (values_text) for the tool's standard input, where
        --values-from - reads them: a command line is visible to every user of the host. Unless
        allow_failure, a non-zero exit status or output that is not JSON fails the module with
        the tool's failure object. The command line is never returned."""
        try:
            rc, out, err = self.module.run_command(self.command(args),
                                                   environ_update={'LC_ALL': 'C'},
                                                   data=values, binary_data=True)
        except OSError as e:
            self.module.fail_json(msg='cannot run %s: %s' % (self.path, e))
        data = None
        if out.strip():
            try:
                data = json.loads(out)
            except ValueError:
                data = None
        if rc != 0 and not allow_failure:
            self.module.fail_json(**failure_of(data, rc, err))
        if rc == 0 and data is None and not allow_failure:
            self.module.fail_json(msg='zavagt printed no JSON', rc=rc, stderr=err)
        return rc, data, err

    def meta(self, product):
        """The agent's metadata (meta --json), or None when it cannot be loaded."""
        rc, data, dummy = self.run(['meta', product, '--json'], allow_failure=True)
        return data if rc == 0 else None

    def protect(self, product, section, values):
        """Adds the values of values (a dict of KEY: value for the section named section) that
        the tool holds secrets to the module's no_log_values, before anything that may show
        them (a refusal's findings, a warning, the module's arguments) is returned."""
        if not values:
            return
        self.module.no_log_values.update(secret_values(self.meta(product), section, values))

    def report(self, data):
        """Passes the warnings among a success's findings to module.warn()."""
        for line in warning_findings(data.get('findings')):
            self.module.warn(line)


def checked_values(module, values):
    """values_text for a module: fails it on a refused key or value and passes the conversion
    warnings on."""
    text, warnings, error = values_text(values)
    for warning in warnings:
        module.warn(warning)
    if error:
        module.fail_json(msg=error)
    return text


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
    return '\n'.join(lines) + '\n' if lines else ''


def settings_text(settings):
    """KEY=VALUE lines of a settings object."""
    if not settings:
        return ''
    return ''.join('%s=%s\n' % (key, value) for key, value in settings.items())


def ownership_text(ownership):
    """owner, group and mode lines of an executable's ownership object."""
    if not ownership:
        return ''
    return ''.join('%s=%s\n' % (key, ownership.get(key, '')) for key in ('owner', 'group', 'mode'))


def file_mode(mode):
    """The --mode text of the option mode: an octal text as given, or an integer (YAML's 0644)
    as four octal digits; None when not given."""
    if mode is None:
        return None
    if isinstance(mode, int) and not isinstance(mode, bool):
        return '%04o' % mode
    return str(mode)


def gather_agents(module, tool, products, suffix):
    """What agent_info and agent_facts return: one entry a product code (all that zavagt agents
    lists when products is empty), each with meta, dirs, config (an empty configuration when
    there is no file yet), basic, zel and findings (config validate's), the secrets masked by
    the tool. A part that cannot be read is null, with the tool's message as a warning; an
    agent whose metadata cannot be loaded fails the module."""
    if not products:
        dummy, data, dummy = tool.run(['agents', '--json'])
        products = [agent.get('productCode') for agent in data.get('agents', [])]
    suffix_args = ['-s', suffix] if suffix else []
    agents = {}
    for product in products:
        dummy, meta, dummy = tool.run(['meta', product, '--json'])
        agent = dict(meta=meta)
        parts = (('dirs', ['dirs', product, '--json']),
                 ('config', ['config', 'show', product, '--json'] + suffix_args),
                 ('basic', ['basic', 'get', product, '--json']),
                 ('zel', ['zel', product, '--json']),
                 ('validation', ['config', 'validate', product, '--json'] + suffix_args))
        for name, args in parts:
            rc, data, err = tool.run(args, allow_failure=True)
            if not isinstance(data, dict):
                data = None
            if rc != 0:
                code = ((data or {}).get('error') or {}).get('code')
                if not (name == 'validation' and code == 'Invalid'):
                    module.warn('%s: %s' % (product, failure_of(data, rc, err)['msg']))
                    # A failure of dirs holds what was found beside the error: that is kept.
                    if name == 'dirs' and data:
                        data = dict((k, v) for k, v in data.items()
                                    if k not in ('error', 'findings'))
                    else:
                        data = None
            if name == 'validation':
                agent['findings'] = (data or {}).get('findings', [])
            elif name in ('basic', 'zel'):
                agent[name] = data.get('settings') if data else None
            else:
                agent[name] = data
        agents[product] = agent
    return agents

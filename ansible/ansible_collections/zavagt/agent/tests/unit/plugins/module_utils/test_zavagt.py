# -*- coding: utf-8 -*-
# Copyright: libzavagt developers
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)
"""The checks and text forms of module_utils/zavagt.py, without a managed host."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json

import pytest

from ansible_collections.zavagt.agent.plugins.module_utils import zavagt


@pytest.mark.parametrize('key, fragment', [
    ('PATH=/etc/shadow #', 'holds "="'),
    ('PATH\nINTERVAL', 'line end'),
    ('PATH\rX', 'line end'),
    ('PATH\u2028X', 'line end'),
    (' PATH', 'white space'),
    ('PATH\t', 'white space'),
    ('', 'empty'),
])
def test_keys_the_tool_would_misread_are_refused(key, fragment):
    assert fragment in zavagt.key_error(key)


def test_plain_keys_pass():
    assert zavagt.key_error('ENCRYPTION_KEY.2') is None


@pytest.mark.parametrize('value, text, warns', [
    ('often', 'often', False),
    ('', '', False),
    ('a=b c', 'a=b c', False),
    (8, '8', True),
    (1.5, '1.5', True),
])
def test_values_become_text_numbers_with_a_warning(value, text, warns):
    got, warning, error = zavagt.text_value('K', value)
    assert (got, error) == (text, None)
    assert bool(warning) == warns
    if warns:
        assert repr(text) in warning and 'K' in warning


@pytest.mark.parametrize('value, fragment', [
    (True, 'boolean'),
    (None, 'null'),
    ([1], 'not a single value'),
    ({'a': 1}, 'not a single value'),
    ('a\nB=c', 'line end'),
    ('a\rB=c', 'line end'),
])
def test_values_that_are_no_text_are_refused(value, fragment):
    got, dummy, error = zavagt.text_value('K', value)
    assert got is None
    assert fragment in error


def test_values_text_is_one_line_a_key_and_stops_at_the_first_refusal():
    assert zavagt.values_text({'A': 'x', 'B': 8}) == ('A=x\nB=8\n', [
        "The value 8 (type int) of B was converted to '8' (type string). If this does not "
        "look like what you expect, quote the entire value to ensure it does not change."], None)
    text, dummy, error = zavagt.values_text({'A': 'x', 'B=C': 'y'})
    assert text is None and 'holds "="' in error


META = {'sections': [
    {'name': 'basic', 'keyProperty': None,
     'properties': [{'name': 'HOSTNAME', 'secret': False}, {'name': 'KEY', 'secret': True}]},
    {'name': 'vault', 'keyProperty': {'name': 'TOKEN', 'secret': True},
     'properties': [{'name': 'KEY', 'secret': False}]},
]}


def test_secret_keys_are_the_tools_answer_per_section():
    assert zavagt.secret_keys(META, 'basic') == {'KEY'}
    assert zavagt.secret_keys(META, 'vault') == {'TOKEN'}
    assert zavagt.secret_keys(META, 'other') == set()


def test_without_metadata_every_value_is_a_secret_but_empty_ones():
    values = {'HOSTNAME': 'zms1', 'KEY': 's3', 'EMPTY': '', 'PORT': 1918, 'FLAG': True}
    assert zavagt.secret_values(None, 'basic', values) == {'zms1', 's3', '1918'}
    assert zavagt.secret_values(META, 'basic', values) == {'s3'}


def test_a_failure_keeps_the_tools_message_and_its_error_findings():
    data = {'error': {'code': 'Refused', 'message': 'refused', 'path': None, 'line': None,
                      'column': None},
            'findings': [{'severity': 'error', 'message': 'INTERVAL must be a number'},
                         {'severity': 'warning', 'message': 'old key'}]}
    result = zavagt.failure_of(data, 1, 'refused\nmore\n')
    assert result['msg'] == 'refused: INTERVAL must be a number'
    assert result['error']['code'] == 'Refused'
    assert len(result['findings']) == 2
    assert result['stderr_lines'] == ['refused', 'more']
    assert 'cmd' not in result


def test_a_failure_without_json_falls_back_to_the_error_lines_or_the_status():
    assert zavagt.failure_of(None, 2, '\nzavagt: usage\n')['msg'] == 'zavagt: usage'
    assert zavagt.failure_of(None, 3, '')['msg'] == 'zavagt exited with status 3'


def test_only_warnings_are_passed_on_with_where_they_are():
    lines = zavagt.warning_findings([
        {'severity': 'warning', 'code': 'platform', 'instance': 'web', 'section': 'logfile',
         'id': 'syslog', 'message': 'CODEPAGE is for other platforms'},
        {'severity': 'error', 'code': 'x', 'message': 'no'},
        {'severity': 'warning', 'code': 'y', 'instance': '', 'section': 'basic', 'id': '',
         'message': 'm'}])
    assert lines == ['instance "web", section logfile:syslog: CODEPAGE is for other platforms '
                     '(platform)', 'section basic: m (y)']


def test_config_text_lists_instances_sections_and_entries():
    config = {'instances': [{'name': 'web', 'sections': [
        {'name': 'logfile', 'id': 'syslog', 'entries': {'PATH': '/x', 'KEY': '********'}},
        {'name': 'basic', 'id': '', 'entries': {}}]}]}
    assert zavagt.config_text(config) == ('instance "web"\n  section logfile:syslog\n'
                                          '    PATH=/x\n    KEY=********\n  section basic\n')
    assert zavagt.config_text({'instances': []}) == ''
    assert zavagt.config_text(None) == ''


@pytest.mark.parametrize('mode, text', [(None, None), (0o640, '0640'), ('0640', '0640'),
                                        ('u=rw', 'u=rw')])
def test_file_mode(mode, text):
    assert zavagt.file_mode(mode) == text


class FakeModule(object):
    """What Zavagt uses of AnsibleModule; run_command answers from a list of (rc, out, err) and
    notes each call, failures raise. The tool's --version, which Zavagt asks first, is answered
    apart and not noted, so that the lists hold only the calls a test is about."""

    def __init__(self, answers):
        self.params = {'zavagt_path': '/opt/zavagt', 'home': '/h'}
        self.answers = list(answers)
        self.calls = []
        self.no_log_values = set()
        self.warnings = []

    def run_command(self, args, **kwargs):
        if list(args[1:]) == ['--version']:
            return 0, 'zavagt %s\n' % zavagt.MINIMUM_TOOL_VERSION, ''
        self.calls.append((args, kwargs))
        return self.answers.pop(0)

    def warn(self, line):
        self.warnings.append(line)

    def fail_json(self, **result):
        raise AssertionError(result)


def test_protect_asks_the_tool_before_the_change_and_hides_only_its_secrets():
    module = FakeModule([(0, json.dumps(META), '')])
    zavagt.Zavagt(module).protect('ux', 'basic', {'HOSTNAME': 'zms1', 'KEY': 's3'})
    assert module.no_log_values == {'s3'}
    assert module.calls[0][0] == ['/opt/zavagt', '--home', '/h', 'meta', 'ux', '--json']


def test_protect_hides_every_value_when_the_metadata_does_not_load():
    module = FakeModule([(1, '{"error": {"code": "NoSuchFile", "message": "no"}, "findings": []}', '')])
    zavagt.Zavagt(module).protect('ux', 'basic', {'HOSTNAME': 'zms1', 'KEY': 's3'})
    assert module.no_log_values == {'zms1', 's3'}


def test_values_go_on_standard_input_and_a_failure_returns_no_command_line():
    module = FakeModule([(1, '{"error": {"code": "Refused", "message": "refused"}, "findings": []}',
                          'refused\n')])
    with pytest.raises(AssertionError) as failure:
        zavagt.Zavagt(module).run(['basic', 'set', 'ux', '--values-from', '-'], values='KEY=s3\n')
    result = failure.value.args[0]
    assert result['msg'] == 'refused' and result['error']['code'] == 'Refused'
    assert 'cmd' not in result
    args, kwargs = module.calls[0]
    assert kwargs['data'] == 'KEY=s3\n'
    assert not any('s3' in arg for arg in args)

#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: libzavagt developers
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: config
short_description: Set or remove entries and sections of a monitoring agent's configuration
version_added: "0.1.0"
description:
  - Changes sections of one name in the configuration file of an agent installed under an
    install home, through the C(zavagt) tool on the managed host (C(zavagt config set) and
    C(zavagt config delete)).
  - The file is named after the managed host's name, the product code and the suffix, in the
    C(config/) directory of the install home.
  - The change is worked out before anything is written; when the configuration would stay as it
    is, the file is not touched and the task reports no change.
  - The tool checks the change against the agent's metadata and refuses one that adds an error;
    the task then fails with the tool's message and its C(findings).
author:
  - libzavagt developers (@libzavagt)
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - zavagt.agent.common
attributes:
  check_mode:
    support: full
    details: The tool works the change out and checks it, and writes nothing (C(--dry-run)).
  diff_mode:
    support: full
    details: The sections the change touched, before and after; the values zavagt names secrets
      are masked.
  platform:
    platforms: posix
options:
  product:
    description: The agent's product code.
    type: str
    required: true
  suffix:
    description: The configuration file's suffix, for agents that keep more than one file.
    type: str
  instance:
    description: The instance to change; the default instance (named with the empty text) when
      not given.
    type: str
    default: ''
  section:
    description: The sections' name.
    type: str
    required: true
  id:
    description: The section's ID, for a section that may occur more than once.
    type: str
  entries:
    description:
      - With I(state=present), the entries to merge into the section (made when missing); every
        other entry and section is kept.
      - Keys hold no C(=), no line end and no white space at either end. Values are text; a
        number is converted to text with a warning (YAML reads C(010) as 8), a YAML boolean is
        refused, as YAML reads words such as C(YES) as one.
    type: dict
  keys:
    description:
      - With I(state=absent), the keys to remove from the section; without I(keys) the whole
        section is removed.
    type: list
    elements: str
  sections:
    description:
      - Several sections of the name I(section), each with its ID and its I(entries) (with
        I(state=present)) or the I(keys) to remove (with I(state=absent)), in place of I(id),
        I(entries) and I(keys).
      - Each section is changed by a run of the tool of its own, in the order given.
    type: list
    elements: dict
    suboptions:
      id:
        description: The section's ID.
        type: str
        default: ''
      entries:
        description: The entries to merge into the section, as I(entries).
        type: dict
      keys:
        description: The keys to remove from the section, as I(keys).
        type: list
        elements: str
  exclusive:
    description:
      - With I(state=present), the sections given (by I(id) or I(sections)) are the only sections
        of the name I(section) in the instance afterwards; every other one is removed.
    type: bool
    default: false
  state:
    description: Whether the entries (or the sections) should be there.
    type: str
    choices: [present, absent]
    default: present
  force:
    description: Save the change even when the tool's checks against the agent's metadata refuse it
      (C(--force)).
    type: bool
    default: false
  mode:
    description:
      - The permissions of the configuration file when the change creates it (C(--mode)), as an
        octal number (C('0640'); quote it, or YAML reads it as a number, which is taken as the
        mode's value). A file that is there keeps its own.
    type: raw
  owner:
    description: The owner of the configuration file when the change creates it (C(--owner)).
    type: str
  group:
    description: The group of the configuration file when the change creates it (C(--group)).
    type: str
  backup:
    description: Keep the file as it was, as C(FILE.<UTC time>~), before saving a change
      (C(--backup)).
    type: bool
    default: false
notes:
  - A section or file that is not there is no change for I(state=absent).
  - With I(sections) or I(exclusive) the task runs the tool once a section; a run refused after
    others saved leaves those saved, and the task fails reporting C(changed).
seealso:
  - module: zavagt.agent.basic
  - module: zavagt.agent.validate
  - module: zavagt.agent.agent_info
'''

EXAMPLES = r'''
- name: Watch the system log
  zavagt.agent.config:
    product: ux
    instance: web
    section: logfile
    id: syslog
    entries:
      LOGNAME: syslog
      PATH: /var/log/syslog
      INTERVAL: "30"
    mode: '0640'
    home: /opt/agents

- name: Stop reading one setting, keeping the section
  zavagt.agent.config:
    product: ux
    instance: web
    section: logfile
    id: syslog
    keys: [INTERVAL]
    state: absent

- name: Exactly these log files, no others
  zavagt.agent.config:
    product: ux
    instance: web
    section: logfile
    sections:
      - id: syslog
        entries: {LOGNAME: syslog, PATH: /var/log/syslog}
      - id: auth
        entries: {LOGNAME: auth, PATH: /var/log/auth.log}
    exclusive: true

- name: Remove the section
  zavagt.agent.config:
    product: ux
    instance: web
    section: logfile
    id: syslog
    state: absent
'''

RETURN = r'''
changed:
  description: Whether the configuration file was changed (or, in check mode, would be).
  returned: always
  type: bool
file:
  description: The configuration file.
  returned: success
  type: str
  sample: /opt/agents/config/web01_ux.cfg
findings:
  description:
    - What the tool's checks against the agent's metadata found; on success the warnings and
      (with I(force)) the errors the change adds, on a refusal the errors that refused it.
    - Each has C(severity) (C(error) or C(warning)), C(code), C(instance), C(section), C(id),
      C(key) and C(message).
  returned: always
  type: list
  elements: dict
  sample:
    - severity: error
      code: not-numeric
      instance: web
      section: logfile
      id: syslog
      key: INTERVAL
      message: INTERVAL must be a number, not "often"
backup_file:
  description: The copy of the file as it was before the task changed it.
  returned: when I(backup) is set and the file was changed
  type: str
  sample: /opt/agents/config/web01_ux.cfg.20250101T120000Z~
error:
  description: The tool's error (C(code), C(message), C(path), C(line), C(column)).
  returned: failure
  type: dict
diff:
  description: The sections the change touched, before and after, one line an instance, section
    or entry.
  returned: in diff mode
  type: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zavagt.agent.plugins.module_utils.zavagt import (
    Zavagt, checked_values, common_argument_spec, config_text, failure_of, file_mode, key_error)


def targets_of(module):
    """The sections to change, each (id, entries, keys), from id/entries/keys or sections."""
    p = module.params
    present = p['state'] == 'present'
    if p['sections'] is not None:
        items = [(s['id'] or '', s['entries'], s['keys']) for s in p['sections']]
        if not items:
            module.fail_json(msg='sections is empty')
    else:
        items = [(p['id'] or '', p['entries'], p['keys'])]
    for ident, entries, keys in items:
        if present and keys:
            module.fail_json(msg='keys name what state=absent removes; with state=present '
                                 'give entries')
        if present and not entries:
            module.fail_json(msg='state=present needs entries (section %s)' % target(p, ident))
        if not present and entries is not None:
            module.fail_json(msg='with state=absent give the keys to remove as keys, '
                                 'not entries')
        for key in keys or []:
            error = key_error(key)
            if error:
                module.fail_json(msg=error)
    return items


def target(p, ident):
    return p['section'] + (':' + ident if ident else '')


def merge_configs(configs):
    """One configuration object of several, instances of one name joined."""
    instances = []
    by_name = {}
    for config in configs:
        for instance in (config or {}).get('instances', []):
            name = instance.get('name', '')
            if name not in by_name:
                by_name[name] = dict(name=name, sections=[])
                instances.append(by_name[name])
            by_name[name]['sections'].extend(instance.get('sections', []))
    return dict(instances=instances)


def other_sections(tool, p, keep):
    """The IDs of the sections named p['section'] of the instance that keep does not hold."""
    args = ['config', 'show', p['product'], '--json']
    if p['suffix']:
        args += ['-s', p['suffix']]
    dummy, config, dummy = tool.run(args)
    ids = []
    for instance in config.get('instances', []):
        if instance.get('name', '') != p['instance']:
            continue
        for section in instance.get('sections', []):
            if section.get('name') == p['section'] and section.get('id', '') not in keep:
                ids.append(section.get('id', ''))
    return ids


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        product=dict(type='str', required=True),
        suffix=dict(type='str'),
        instance=dict(type='str', default=''),
        section=dict(type='str', required=True),
        id=dict(type='str'),
        entries=dict(type='dict'),
        keys=dict(type='list', elements='str', no_log=False),
        sections=dict(type='list', elements='dict', options=dict(
            id=dict(type='str', default=''),
            entries=dict(type='dict'),
            keys=dict(type='list', elements='str', no_log=False),
        ), mutually_exclusive=[['entries', 'keys']]),
        exclusive=dict(type='bool', default=False),
        state=dict(type='str', choices=['present', 'absent'], default='present'),
        force=dict(type='bool', default=False),
        mode=dict(type='raw'),
        owner=dict(type='str'),
        group=dict(type='str'),
        backup=dict(type='bool', default=False),
    )
    module = AnsibleModule(
        argument_spec=argument_spec,
        supports_check_mode=True,
        mutually_exclusive=[['entries', 'keys'], ['sections', 'id'], ['sections', 'entries'],
                            ['sections', 'keys']],
        required_if=[('state', 'present', ('entries', 'sections'), True)],
    )
    p = module.params

    if ':' in p['section']:
        module.fail_json(msg="section holds ':'; give the section's ID as id")
    if p['exclusive'] and p['state'] == 'absent':
        module.fail_json(msg='exclusive is for state=present')
    items = targets_of(module)

    options = []
    if p['suffix']:
        options += ['-s', p['suffix']]
    if p['instance']:
        options += ['-i', p['instance']]
    options.append('--json')
    if module.check_mode:
        options.append('--dry-run')
    if module._diff:
        options.append('--diff')
    if p['force']:
        options.append('--force')
    mode = file_mode(p['mode'])
    if mode is not None:
        options += ['--mode', mode]
    if p['owner']:
        options += ['--owner', p['owner']]
    if p['group']:
        options += ['--group', p['group']]
    if p['backup']:
        options.append('--backup')

    tool = Zavagt(module)
    # The values that are secrets are known before any run can show them.
    given = {}
    for dummy, entries, dummy in items:
        given.update(entries or {})
    tool.protect(p['product'], p['section'], given)

    runs = []
    for ident, entries, keys in items:
        if p['state'] == 'present':
            # The values go through standard input, never on the command line.
            runs.append((['config', 'set', p['product']] + options +
                         ['--values-from', '-', '--', target(p, ident)],
                         checked_values(module, entries)))
        else:
            runs.append((['config', 'delete', p['product']] + options +
                         ['--missing-ok', '--', target(p, ident)] + list(keys or []), None))

    result = dict(changed=False, findings=[])
    before, after = [], []

    def run(args, values):
        rc, data, err = tool.run(args, values=values, allow_failure=True)
        if rc != 0 or data is None:
            failure = failure_of(data, rc, err)
            failure['findings'] = result['findings'] + failure['findings']
            failure['changed'] = result['changed']
            module.fail_json(**failure)
        tool.report(data)
        result['changed'] = result['changed'] or bool(data.get('changed'))
        result['file'] = data.get('file')
        result['findings'] += data.get('findings') or []
        if data.get('backup') and 'backup_file' not in result:
            result['backup_file'] = data['backup']
        if 'diff' in data:
            before.append(data['diff'].get('before'))
            after.append(data['diff'].get('after'))

    for args, values in runs:
        run(args, values)
    if p['exclusive']:
        keep = set(ident for ident, dummy, dummy in items)
        for ident in other_sections(tool, p, keep):
            run(['config', 'delete', p['product']] + options +
                ['--missing-ok', '--', target(p, ident)], None)

    if module._diff:
        header = result.get('file') or p['product']
        result['diff'] = dict(before=config_text(merge_configs(before)),
                              after=config_text(merge_configs(after)),
                              before_header=header, after_header=header)
    module.exit_json(**result)


if __name__ == '__main__':
    main()

#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: config
short_description: Set or remove entries and sections of a monitoring agent's configuration
version_added: "0.1.0"
description:
  - Changes one section of the configuration file of an agent installed under an install home,
    through the C(zavagt) tool on the managed host (C(zavagt config set) and C(zavagt config delete)).
  - The file is named after the managed host's name, the product code and the suffix, in the
    C(config/) directory of the install home.
  - The change is worked out before anything is written; when the configuration would stay as it
    is, the file is not touched and the task reports no change.
author:
  - libzavagt developers
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details: The tool works the change out and checks it, and writes nothing (C(--dry-run)).
  diff_mode:
    support: full
    details: The configuration before and after; the values zavagt names secrets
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
    description: The section's name.
    type: str
    required: true
  id:
    description: The section's ID, for a section that may occur more than once.
    type: str
    default: ''
  entries:
    description:
      - With I(state=present), the entries to merge into the section (made when missing); every
        other entry and section is kept. Values are given as text; a YAML boolean is refused, as
        YAML reads words such as C(YES) as one.
      - With I(state=absent), the keys to remove from the section (their values are not looked at);
        without I(entries) the whole section is removed.
    type: dict
  state:
    description: Whether the entries (or the section) should be there.
    type: str
    choices: [present, absent]
    default: present
  force:
    description: Save the change even when the tool's checks against the agent's metadata refuse it
      (C(--force)).
    type: bool
    default: false
  zavagt_path:
    description: The C(zavagt) program on the managed host; found on the C(PATH) when not given.
    type: path
  home:
    description: The install home on the managed host (C(--home)); C(MORVEXHOME) of the module's
      environment when not given.
    type: path
notes:
  - A section or file that is not there is no change for I(state=absent).
seealso:
  - module: zavagt.agent.basic
  - module: zavagt.agent.info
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
      INTERVAL: 30
    home: /opt/agents

- name: Stop reading one setting, keeping the section
  zavagt.agent.config:
    product: ux
    instance: web
    section: logfile
    id: syslog
    entries:
      INTERVAL:
    state: absent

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
cmd:
  description: The command line that was run; the entries' values are not on it (the tool reads
    them from its standard input).
  returned: always
  type: list
  elements: str
diff:
  description: The configuration before and after, one line an instance, section or entry.
  returned: in diff mode
  type: dict
findings:
  description: What the tool's checks against the agent's metadata found wrong, when a change was
    refused.
  returned: on failure, when the tool reports them
  type: list
  elements: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zavagt.agent.plugins.module_utils.zavagt import (
    Zavagt, common_argument_spec, config_text, values_text)


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        product=dict(type='str', required=True),
        suffix=dict(type='str'),
        instance=dict(type='str', default=''),
        section=dict(type='str', required=True),
        id=dict(type='str', default=''),
        entries=dict(type='dict'),
        state=dict(type='str', choices=['present', 'absent'], default='present'),
        force=dict(type='bool', default=False),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    p = module.params

    if ':' in p['section']:
        module.fail_json(msg="section holds ':'; give the section's ID as id")
    if p['state'] == 'present' and not p['entries']:
        module.fail_json(msg='state=present needs entries')

    target = p['section'] + (':' + p['id'] if p['id'] else '')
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

    values = None
    if p['state'] == 'present':
        # The values go through standard input, never on the command line.
        values, error = values_text(p['entries'])
        if error:
            module.fail_json(msg=error)
        args = ['config', 'set', p['product']] + options + ['--values-from', '-', '--', target]
    else:
        keys = list((p['entries'] or {}).keys())
        args = ['config', 'delete', p['product']] + options + ['--missing-ok', '--', target] + keys

    tool = Zavagt(module)
    rc, data, err = tool.run(args, values=values)
    result = dict(changed=bool(data.get('changed')), file=data.get('file'), cmd=tool.command(args))
    if module._diff and 'diff' in data:
        result['diff'] = dict(before=config_text(data['diff'].get('before')),
                              after=config_text(data['diff'].get('after')),
                              before_header=data.get('file'), after_header=data.get('file'))
    module.exit_json(**result)


if __name__ == '__main__':
    main()

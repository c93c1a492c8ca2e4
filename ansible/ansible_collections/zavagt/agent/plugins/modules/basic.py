#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: libzavagt developers
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: basic
short_description: Apply a monitoring agent's basic settings through its configuration tool
version_added: "0.1.0"
description:
  - Applies basic settings (how the agent reaches its management server, and the like) through
    the agent's own configuration tool, by way of C(zavagt basic set) on the managed host.
  - The settings are first compared with those the tool reports (C(zavagt basic get)); when none
    would change, the configuration tool is not run and the task reports no change.
  - The tool checks the settings against the basic section of the agent's metadata and refuses
    a key it does not declare, a word where it wants a number and the like; the task then fails
    with the tool's message and its C(findings).
author:
  - libzavagt developers (@libzavagt)
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - zavagt.agent.common
attributes:
  check_mode:
    support: full
    details: The comparison is made and reported; the configuration tool is not run.
  diff_mode:
    support: full
    details: The settings before and after; the values zavagt names secrets are masked.
  platform:
    platforms: posix
options:
  product:
    description: The agent's product code.
    type: str
    required: true
  settings:
    description:
      - The settings, as KEY and value. Keys hold no C(=), no line end and no white space at
        either end. Values are text; a number is converted to text with a warning (YAML reads
        C(010) as 8), a YAML boolean is refused, as YAML reads words such as C(YES) as one.
    type: dict
    required: true
  mode:
    description:
      - C(merge) keeps every setting not given; C(replace) drops them (the tool's C(-t replace)),
        so I(settings) must then hold every constant and required property.
      - With C(replace), settings that the agent's configuration tool holds but its metadata does
        not declare are dropped too; they are never read back, so the diff cannot show them and
        the task warns of them whenever it applies the settings.
    type: str
    choices: [merge, replace]
    default: merge
  force:
    description: Apply the settings even when the tool's checks against the agent's metadata
      refuse them (C(--force)).
    type: bool
    default: false
notes:
  - The values that the agent's metadata makes secrets are kept out of the task's output and
    logs (the tool names them). Everything else is shown as given, in the task's arguments too.
seealso:
  - module: zavagt.agent.config
  - module: zavagt.agent.zel
'''

EXAMPLES = r'''
- name: Point the agent at its management server
  zavagt.agent.basic:
    product: ux
    settings:
      HOSTNAME: zms1.example.com
      PORTNUMBER: "1918"
    home: /opt/agents
'''

RETURN = r'''
changed:
  description: Whether the settings were changed (or, in check mode, would be).
  returned: always
  type: bool
findings:
  description:
    - What the tool's checks against the agent's metadata found; on success the warnings and
      (with I(force)) the errors, on a refusal the errors that refused the settings.
    - Each has C(severity), C(code), C(instance), C(section), C(id), C(key) and C(message).
  returned: always
  type: list
  elements: dict
  sample:
    - severity: error
      code: unknown-key
      instance: ''
      section: basic
      id: ''
      key: FOO
      message: section basic has no key FOO
error:
  description: The tool's error (C(code), C(message), C(path), C(line), C(column)).
  returned: failure
  type: dict
diff:
  description: The settings before and after, as KEY=VALUE lines.
  returned: in diff mode
  type: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zavagt.agent.plugins.module_utils.zavagt import (
    Zavagt, checked_values, common_argument_spec, settings_text)

UNDECLARED = ('mode=replace drops every setting of the agent that its metadata does not '
              'declare as well; such settings are never read back, so the diff does not show them')


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        product=dict(type='str', required=True),
        settings=dict(type='dict', required=True),
        mode=dict(type='str', choices=['merge', 'replace'], default='merge'),
        force=dict(type='bool', default=False),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    p = module.params
    if not p['settings']:
        module.fail_json(msg='settings is empty')

    tool = Zavagt(module)
    # The values that are secrets are known before any run can show them.
    tool.protect(p['product'], 'basic', p['settings'])
    # The values go through standard input, never on the command line.
    values = checked_values(module, p['settings'])

    options = ['--json']
    if p['mode'] == 'replace':
        options += ['-t', 'replace']
    if p['force']:
        options.append('--force')
    if module.check_mode:
        options.append('--dry-run')
    if module._diff:
        options.append('--diff')

    dummy, data, dummy = tool.run(['basic', 'set', p['product']] + options +
                                  ['--values-from', '-'], values=values)
    tool.report(data)
    result = dict(changed=bool(data.get('changed')), findings=data.get('findings') or [])
    if p['mode'] == 'replace' and result['changed']:
        module.warn(UNDECLARED)
    if module._diff and 'diff' in data:
        header = '%s (basic settings)' % p['product']
        after = settings_text(data['diff'].get('after'))
        if p['mode'] == 'replace' and result['changed']:
            after += '# %s\n' % UNDECLARED
        result['diff'] = dict(before=settings_text(data['diff'].get('before')), after=after,
                              before_header=header, after_header=header)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
